#include "internal/stream/input.h"

#include <string>
#include <system_error>

namespace linetally::stream {
namespace {

// A category of its own, so that the end of input is told apart from every
// system error by its code, not by its wording.
class StreamCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "stream"; }
  std::string message(int) const override { return "end of input"; }
};

const std::error_category& endOfInputCategory() {
  static const StreamCategory category;
  return category;
}

constexpr int kEndOfInput = 1;

}  // namespace

Error EndOfInput() { return Error("end of input", std::error_code(kEndOfInput, endOfInputCategory())); }

bool IsEndOfInput(const Error& err) {
  return err.code() == std::error_code(kEndOfInput, endOfInputCategory());
}

}  // namespace linetally::stream
