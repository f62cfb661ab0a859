// Error is the failure value used across the whole program: a message and,
// when the failure came from the operating system or a library, the cause's
// std::error_code. Wrap() puts an operation's own words in front of a cause
// ("open events file: <cause>") and keeps the cause's code, so a caller can
// still ask IsNotFound() after any number of wraps.
//
// Results are std::expected<T, Error>; Status is the result of an operation
// that yields nothing. Errors are plain values and safe to copy between threads.

#ifndef LINETALLY_INTERNAL_BASE_ERROR_H_
#define LINETALLY_INTERNAL_BASE_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace linetally {

class Error {
 public:
  // A fixed failure with no underlying cause ("collector already running").
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A failure whose cause is a system or library error code.
  Error(std::string message, std::error_code code)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  // The root cause's code; empty (value 0) when there is none.
  std::error_code code() const { return code_; }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::error_code code_;
};

// "context: cause" with the cause's code kept.
Error Wrap(std::string_view context, const Error& cause);

// An Error for an errno-style failure of `operation` on `target`, worded as
// the socket and file layers word them: "open /x/y: no such file or directory".
Error SystemError(std::string_view operation, std::string_view target, int errno_value);
Error SystemError(std::string_view operation, std::string_view target, std::error_code code);

// The text a std::error_code prints, in lower case ("connection refused").
std::string ErrorCodeText(std::error_code code);

bool IsNotFound(const Error& err);
bool Is(const Error& err, std::errc condition);

// The failure of a wait that ran out of time: "context deadline exceeded".
Error DeadlineExceeded();

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_ERROR_H_
