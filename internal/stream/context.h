// Context carries the cancellation and the optional deadline of one call
// into an input (Connect, Read, Close). It ends when Cancel() is called or
// when its deadline passes, whichever comes first; once ended it stays
// ended. Copies share the same cancellation.
//
// Waiting: Wait() blocks on a caller's condition variable until the caller's
// condition holds or the context ends, so a single wait covers "a message
// arrived", "the input stopped" and "the caller gave up".
//
// Thread-safe: Cancel() may be called from any thread while others wait.

#ifndef LINETALLY_INTERNAL_STREAM_CONTEXT_H_
#define LINETALLY_INTERNAL_STREAM_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"

namespace linetally::stream {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context without a deadline; it ends only when cancelled.
  Context() = default;
  // A context that ends at `deadline` at the latest.
  explicit Context(Clock::time_point deadline) : deadline_(deadline) {}

  // A context that ends `timeout` from now at the latest.
  static Context WithTimeout(std::chrono::nanoseconds timeout);

  // Ends the context and wakes every Wait() on it. Idempotent.
  void Cancel() { stop_.request_stop(); }

  std::optional<Clock::time_point> deadline() const { return deadline_; }
  std::stop_token token() const { return stop_.get_token(); }

  // True once cancelled or past the deadline.
  bool Done() const { return Err().has_value(); }

  // Why the context ended: "context canceled" after Cancel(), "context
  // deadline exceeded" after the deadline; nothing while it runs.
  std::optional<Error> Err() const;

  // Blocks until the context ends. Returns at once for an ended context;
  // never returns for a context without deadline that nobody cancels.
  void WaitUntilDone() const;

  // Waits on `cv` (with `lock` held on entry and on return) until `ready()`
  // is true or the context ends. Returns Ok when `ready()` holds (it wins
  // over an ended context), otherwise the context's error. Whoever changes
  // the state `ready()` looks at must notify `cv`.
  template <typename Predicate>
  Status Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
              Predicate ready) const {
    std::stop_token token = stop_.get_token();
    while (true) {
      if (ready()) return Ok();
      if (std::optional<Error> ended = Err()) return Fail(*ended);
      if (deadline_.has_value()) {
        cv.wait_until(lock, token, *deadline_, ready);
      } else {
        cv.wait(lock, token, ready);
      }
    }
  }

 private:
  std::stop_source stop_;
  std::optional<Clock::time_point> deadline_;
};

// The error of a cancelled context: "context canceled".
Error ContextCanceled();

// True for the errors a context ends with (cancelled or deadline exceeded).
bool IsContextError(const Error& err);

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_CONTEXT_H_
