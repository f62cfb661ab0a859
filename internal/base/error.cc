/*
 * Builds and words Error values: Wrap prefixes context and keeps the root code, and SystemError
 * formats "operation target: cause". ErrorCodeText picks the text by the code's category and
 * lower-cases its first letter. Is and IsNotFound compare the kept code with portable std::errc
 * conditions.
 */
#include "internal/base/error.h"

#include <cctype>

#include "internal/base/platform.h"

namespace linetally {

Error Wrap(std::string_view context, const Error& cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context);
  message.append(": ");
  message.append(cause.message());
  return Error(std::move(message), cause.code());
}

std::string ErrorCodeText(std::error_code code) {
  std::string text;
  // Generic codes are errno values and system codes are native ones, so each goes to its own
  // platform text; other categories use their own message().
  if (code.category() == std::generic_category()) {
    text = platform::ErrnoText(code.value());
  } else if (code.category() == std::system_category()) {
    text = platform::SystemCodeText(code.value());
  } else {
    text = code.message();
  }
  // The socket and file layers word their causes in lower case.
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SystemError(std::string_view operation, std::string_view target, std::error_code code) {
  std::string message(operation);
  // An empty target gives "operation: cause" with no stray space.
  if (!target.empty()) {
    message.push_back(' ');
    message.append(target);
  }
  message.append(": ");
  message.append(ErrorCodeText(code));
  return Error(std::move(message), code);
}

Error SystemError(std::string_view operation, std::string_view target, int errno_value) {
  return SystemError(operation, target, std::error_code(errno_value, std::generic_category()));
}

bool Is(const Error& err, std::errc condition) {
  // An empty code (value 0) never matches any condition.
  return err.code() && err.code() == std::make_error_condition(condition);
}

bool IsNotFound(const Error& err) { return Is(err, std::errc::no_such_file_or_directory); }

Error DeadlineExceeded() {
  return Error("context deadline exceeded", std::make_error_code(std::errc::timed_out));
}

}  // namespace linetally
