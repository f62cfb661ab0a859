// LogCapture collects the records of the program's logger (log.h) for the
// life of the object, in place of standard error. One at a time: it owns the
// logger's sink until it goes away. Records may arrive on any thread; the
// accessors may be called from any thread.

#ifndef LINETALLY_TESTS_COMMON_LOG_CAPTURE_H_
#define LINETALLY_TESTS_COMMON_LOG_CAPTURE_H_

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace linetally::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, each with its line feed.
  std::vector<std::string> Lines() const;
  // The records whose text holds `fragment`.
  std::vector<std::string> Matching(const std::string& fragment) const;
  // Every record so far as one text.
  std::string Text() const;
  // Waits until Text() holds `fragment`; false after `limit`.
  bool WaitFor(const std::string& fragment, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_LOG_CAPTURE_H_
