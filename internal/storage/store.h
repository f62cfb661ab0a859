// Store keeps what the collector learns from the connected device: a ring of
// the most recent events (8640 in the program), the append-only event file of
// the current device session, and the live subscribers' queues.
//
// Each appended event is encoded once; the file line, the ring slot and every
// subscriber's queue share those bytes (StoredEvent).
//
// Thread-safety: every method may be called from any thread. Two locks, never
// held together: mu_ (ring, counters, file) and subMu_ (subscribers).
// Append holds mu_ from the id assignment through the file write, so lines
// never interleave; it offers the event to subscribers afterwards under
// subMu_ shared, without ever waiting on a subscriber.

#ifndef LINETALLY_INTERNAL_STORAGE_STORE_H_
#define LINETALLY_INTERNAL_STORAGE_STORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/platform.h"
#include "internal/storage/event.h"
#include "internal/storage/event_queue.h"

namespace linetally::storage {

// Number of events the program's store keeps in memory (one day at 10 s).
inline constexpr size_t kRingCapacity = 8640;
// Queue capacity used when Subscribe is asked for 0 or less.
inline constexpr int kDefaultQueueCapacity = 64;
// Events whose line could not be written (a full disk, a file made read-only
// or replaced) wait for the disk in memory, at most this many: as many as
// the ring holds, whose bytes they share. Beyond it the oldest are dropped.
inline constexpr size_t kMaxWaitingEvents = kRingCapacity;

struct Subscription {
  int64_t id = 0;
  std::shared_ptr<EventQueue> queue;
};

class Store {
 public:
  // A new, detached store with a ring of kRingCapacity events.
  static std::unique_ptr<Store> New();
  // The same with another ring capacity (must be positive); for tests.
  static std::unique_ptr<Store> New(size_t capacity);

  explicit Store(size_t capacity);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Attaches the store to the event file at `path` (created with its missing
  // directories when needed, never truncated) and rebuilds the ring and the
  // next id from that file. An empty `path` detaches the store. Every
  // successful Rotate starts from an empty ring and id 1 before seeding.
  // Errors: "close current file: <cause>" (the store is detached all the same),
  // "create data directory: <cause>", "open events file: <cause>" (detached, ring empty).
  Status Rotate(const std::string& path);

  // Gives `event` the next id, keeps it in the ring, writes it as one line to
  // the attached file and offers it to every subscriber. `event` itself is
  // not changed. Errors: "no active data file: call Rotate before Append",
  // "write event: <cause>".
  //
  // A line whose write fails never stays in part: the file is cut back to
  // the end of its last whole line. The event keeps its id and its place in
  // the ring and waits, in id order, with those that failed before it (at
  // most kMaxWaitingEvents; beyond it the oldest are dropped and counted).
  // Every append first writes what waits, so the file keeps ids in order and
  // the waiting events reach it as soon as the disk takes a line again. An
  // event is offered to the hook and the subscribers once its line is in
  // the file.
  //
  // Before writing, Append checks (at most once per file check interval)
  // that the attached path still names the open file. When the file was
  // deleted or replaced, it is created again at its path and the line goes
  // there; *recreated (when given) is then set, for the caller to log.
  Status Append(const Event& event, bool* recreated = nullptr);

  // Appends the events of one poll as Append does, one line each, then puts
  // the file's data on the disk with one flush before any of them is offered
  // to the hook and the subscribers: a poll counts as recorded once a power
  // cut can no longer take it. Errors as Append, and "sync events file: <cause>".
  Status AppendPoll(std::span<const Event> events, bool* recreated = nullptr);

  // The events waiting for the disk, and those dropped from the wait since
  // the last Rotate because more than kMaxWaitingEvents waited.
  struct Backlog {
    size_t waiting = 0;
    uint64_t dropped = 0;
  };
  Backlog WriteBacklog() const;

  // The text of the last failed write (Append, or the open of Rotate);
  // empty when the last one succeeded, after a detach and before any write.
  std::string StorageError() const;

  // How often Append compares the open file with its path (1 s by default;
  // 0: before every append).
  void SetFileCheckInterval(std::chrono::nanoseconds interval);

  // The n most recent events, oldest first; every event in the ring when n is
  // below 1 or above Count().
  std::vector<StoredEventPtr> Recent(int n) const;

  // Called once per Append or AppendPoll with the events whose lines that
  // call put in the file (those that waited first), in id order, on the
  // appending thread, before the subscribers are offered them: a mirror of
  // the event file sees every recorded event in id order. Not called when
  // no line was written. The hook must not wait (the collector runs it).
  // Set it before the first Append; an empty function removes it.
  using AppendHook = std::function<void(std::span<const StoredEventPtr> events)>;
  void SetAppendHook(AppendHook hook);

  // Number of events in the ring.
  int Count() const;
  // The highest id handed out or found in the file since the last Rotate.
  int64_t TotalCount() const;

  // Registers a new subscriber queue of `capacity` events (64 when 0 or less).
  // Ids start at 0 and are never reused.
  Subscription Subscribe(int capacity);
  // Closes and removes the subscriber's queue; an unknown id is ignored.
  void Unsubscribe(int64_t id);

  // Path of the attached event file; empty when detached.
  std::string FilePath() const;

  // Closes every subscriber queue, then the attached file. The ring and the
  // counters are kept; Append fails until the next Rotate.
  Status Close();

  size_t capacity() const { return buf_.size(); }

 private:
  // Reads the attached file and puts its decodable events into the ring.
  // Requires mu_ held for writing.
  Status seedFromFileLocked();
  void putLocked(StoredEventPtr event);
  // Makes sure the open file is the one at filePath_, creating it there
  // again when it was deleted or replaced (*recreated then set). Requires
  // mu_ held for writing.
  Status checkFileLocked(bool* recreated);
  void clearRingLocked();
  // Opens filePath_ for appending (its directory made first) and notes its
  // size and identity; the directory entries of a new file are flushed.
  // Requires mu_ held for writing.
  Status openFileLocked();
  // Adds an event to the wait, dropping the oldest beyond the bound.
  void waitLocked(StoredEventPtr event);
  // Writes the waiting events in order, moving each written one to
  // *written; stops at the first failure, which is returned after the file
  // was cut back to its last whole line. Requires mu_ held for writing.
  Status writeWaitingLocked(std::vector<StoredEventPtr>* written);
  // Writes `line` (with its line feed) at the end of the file, or nothing.
  Status writeLineLocked(const std::string& line);
  // Hands written events to the hook and the subscribers; without mu_.
  void offer(std::span<const StoredEventPtr> events);
  Status appendEvents(std::span<const Event> events, bool sync, bool* recreated);

  mutable std::shared_mutex mu_;
  std::vector<StoredEventPtr> buf_;  // fixed size: the capacity
  size_t head_ = 0;
  size_t count_ = 0;
  int64_t nextID_ = 1;
  std::string filePath_;
  platform::File file_;
  // The attached file ends in the middle of a line (the program stopped
  // during a write, or a cut-back failed): the next line starts with a line
  // feed so that it is not glued onto the broken one.
  bool ends_mid_line_ = false;
  // Bytes of the attached file up to the end of its last line written or
  // found whole: where a failed write is cut back to.
  int64_t file_size_ = 0;
  std::deque<StoredEventPtr> waiting_;    // lines not yet written, in id order
  uint64_t dropped_ = 0;                  // dropped from waiting_ since Rotate
  platform::FileIdentity file_identity_;  // of file_ when it was opened
  std::chrono::nanoseconds file_check_interval_ = std::chrono::seconds(1);
  std::chrono::steady_clock::time_point next_file_check_{};
  std::string storage_error_;  // the last failed write's text

  AppendHook append_hook_;  // set before the first Append, then only read

  mutable std::shared_mutex subMu_;
  std::map<int64_t, std::shared_ptr<EventQueue>> subs_;
  int64_t subNext_ = 0;
};

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_STORE_H_
