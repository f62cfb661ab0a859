// WaitGroup counts running tasks so that one party can wait until all of
// them have finished, optionally giving up when a Context ends.
//
// Thread-safe.

#ifndef LINETALLY_INTERNAL_STREAM_WAIT_GROUP_H_
#define LINETALLY_INTERNAL_STREAM_WAIT_GROUP_H_

#include <condition_variable>
#include <mutex>

#include "internal/base/error.h"
#include "internal/stream/context.h"

namespace linetally::stream {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Counts `n` more tasks.
  void Add(int n = 1);
  // Marks one task finished.
  void Done();

  // True when no task is counted.
  bool Idle() const;

  // Blocks until no task is counted.
  void Wait();
  // Blocks until no task is counted (Ok) or `ctx` ends (its error).
  Status Wait(const Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any idle_;
  int count_ = 0;
};

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_WAIT_GROUP_H_
