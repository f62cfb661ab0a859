/*
 * Routes the logger's records into a mutex-guarded vector for the object's lifetime. The sink
 * lambda captures this, so the destructor clears the sink before the members go away. Readers take
 * a copy under the lock, and Matching, Text and WaitFor work on that copy without holding it.
 */
#include "tests/common/log_capture.h"

#include <string_view>

#include "internal/base/log.h"
#include "tests/common/process.h"

namespace linetally::testing {

LogCapture::LogCapture() {
  log::SetSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::SetSink({}); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(const std::string& fragment) const {
  std::vector<std::string> found;
  for (std::string& line : Lines()) {
    if (line.find(fragment) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

std::string LogCapture::Text() const {
  std::string text;
  for (const std::string& line : Lines()) text += line;
  return text;
}

bool LogCapture::WaitFor(const std::string& fragment, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Text().find(fragment) != std::string::npos; }, limit);
}

}  // namespace linetally::testing
