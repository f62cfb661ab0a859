/*
 * Implements the non-template parts of Context: building a deadline context, reporting why it
 * ended, blocking until it ends through Wait with a never-true predicate, and the canceled error.
 */
#include "internal/stream/context.h"

namespace linetally::stream {

Context Context::WithTimeout(std::chrono::nanoseconds timeout) {
  return Context(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

std::optional<Error> Context::Err() const {
  // Cancellation is checked first, so a cancelled context past its deadline reports context
  // canceled.
  if (stop_.stop_requested()) return ContextCanceled();
  if (deadline_.has_value() && Clock::now() >= *deadline_) return DeadlineExceeded();
  return std::nullopt;
}

void Context::WaitUntilDone() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // Nothing ever notifies `cv`: only the context's end releases the wait.
  Status ended = Wait(cv, lock, [] { return false; });
  (void)ended;
}

Error ContextCanceled() {
  return Error("context canceled", std::make_error_code(std::errc::operation_canceled));
}

bool IsContextError(const Error& err) {
  return err == ContextCanceled() || err == DeadlineExceeded();
}

}  // namespace linetally::stream
