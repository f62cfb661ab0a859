// Spool is the on-disk queue of messages waiting for the broker: a folder of
// segment files ("<first sequence number>.seg", up to kRecordsPerSegment
// records each) and a "head" file with the sequence number of the oldest
// message not yet delivered. Records are appended with one write each, so a
// process that is killed keeps every message it had accepted; a new segment
// is started at every Open, so a record cut short by a crash is ignored
// without ever being followed by a good one.
//
// Messages leave in the order they came: Next() walks a send cursor forward,
// Delivered() marks a message as acknowledged and moves the head over every
// acknowledged message in a row, Rewind() sends the cursor back to the head
// (after a lost connection, whatever was unacknowledged goes again). The
// spool holds at most `max_messages` undelivered messages; Append drops the
// oldest to make room and counts it.
//
// Not thread-safe: the owner serialises every call.

#ifndef LINETALLY_INTERNAL_MQTT_SPOOL_H_
#define LINETALLY_INTERNAL_MQTT_SPOOL_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/platform.h"

namespace linetally::mqtt {

// Records per segment file: a fully delivered segment is removed whole, so
// this bounds both the files in the folder and what a reader keeps in memory.
inline constexpr uint64_t kRecordsPerSegment = 256;
// Finished segment files kept open for the next flush: a poll's messages
// finish one at most; more means nobody flushes, and a finished segment is
// then flushed as it is let go of.
inline constexpr size_t kMaxSegmentsAwaitingFlush = 4;
// Longest topic plus payload a record may hold; a longer length read back
// marks a damaged file.
inline constexpr uint32_t kMaxRecordBytes = 16u << 20;

struct SpoolRecord {
  uint64_t seq = 0;
  std::string topic;
  std::string payload;
};

// One flush of the spool (Spool::TakeFlush): the segment files that hold
// records not yet on the disk, and the folder when a segment file was made
// since the last flush. Run touches only those files, so the owner runs it
// without its lock while appends go on; they go to the next flush.
struct SpoolFlush {
  std::vector<std::shared_ptr<platform::File>> files;
  std::string dir;       // empty: the folder's entries are on the disk
  uint64_t through = 0;  // once it has run, every record numbered below it is on the disk

  // Error: "sync buffer file: <cause>".
  Status Run() const;
};

class Spool {
 public:
  // Opens (creating with mode 0750) the folder `dir` and takes up what an
  // earlier run left there. `max_messages` must be at least 1; when more
  // than that are waiting already, the oldest are dropped now.
  // Errors: "create buffer folder: <cause>", "read buffer folder: <cause>",
  // "read buffer file: <cause>".
  static Result<std::unique_ptr<Spool>> Open(const std::string& dir, uint64_t max_messages);

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Puts the records appended since the last Sync on the disk: one flush of
  // the segment being written (and of those finished before it, if any),
  // and of the folder's entries when a segment was started, so that a power
  // cut keeps them. The owner calls it once per poll's messages, not per
  // message. Error: "sync buffer file: <cause>".
  Status Sync();

  // The same in three steps, so that the flush can run without the owner's
  // lock: what to flush so that every record appended so far is on the disk
  // (nothing when they all are), then its Run, then the note of how it went.
  // One flush at a time: the owner takes the next only after FlushDone. A
  // flush that failed is handed out again by the next TakeFlush.
  std::optional<SpoolFlush> TakeFlush();
  void FlushDone(const SpoolFlush& flush, bool succeeded);
  // Every record numbered below it is on the disk (as far as this run knows:
  // what an earlier run left counts as kept).
  uint64_t flushed_through() const { return flushed_through_; }
  // The number the next appended record will get.
  uint64_t next_seq() const { return next_seq_; }

  // Appends one message; when the spool then holds more than max_messages,
  // the oldest undelivered one is dropped. Returns whether one was dropped.
  // Error: "write buffer file: <cause>" (nothing appended, nothing dropped).
  Result<bool> Append(std::string_view topic, std::string_view payload);

  // The message at the send cursor, moving the cursor past it; nothing when
  // every message has been handed out. Error: "read buffer file: <cause>".
  Result<std::optional<SpoolRecord>> Next();
  // Takes back the message Next() handed out last (its send failed): the
  // cursor returns to it.
  void Unsend(uint64_t seq) {
    if (seq >= head_ && seq < cursor_) cursor_ = seq;
  }
  // True while Next() may have a message to hand out.
  bool HasUnsent() const { return cursor_ < next_seq_; }
  // Sends the cursor back to the oldest undelivered message.
  void Rewind();
  // Marks `seq` delivered. Unknown or already dropped numbers are ignored.
  void Delivered(uint64_t seq);

  // Writes the head file when the head moved since the last save.
  Status SaveHead();
  // The same in two steps, so that the file write can run without the
  // owner's lock: the head to write (nothing when saved already), then the
  // write (touches only the file), then the note that it was written.
  std::optional<uint64_t> HeadToSave() const;
  Status WriteHeadFile(uint64_t head) const;
  void MarkHeadSaved(uint64_t head) { saved_head_ = head; }

  // Undelivered messages (handed out or not).
  uint64_t size() const { return next_seq_ - head_ - delivered_ahead_.size(); }
  uint64_t max_messages() const { return max_messages_; }
  // Messages dropped since Open (including those dropped by Open).
  uint64_t dropped() const { return dropped_; }
  uint64_t head() const { return head_; }
  const std::string& dir() const { return dir_; }

 private:
  struct Segment {
    uint64_t first = 0;
    uint64_t count = 0;
  };
  // The segment being read by Next, with every byte of it read so far.
  struct Reader {
    uint64_t first = 0;   // segment's first sequence number
    platform::File file;
    std::string bytes;
    size_t offset = 0;    // start of the record numbered `seq`
    uint64_t seq = 0;
    bool open = false;
  };

  Spool(std::string dir, uint64_t max_messages);

  std::string segmentPath(uint64_t first) const;
  void dropOldest();
  // Moves head_ over delivered messages and removes finished segments.
  void advanceHead();
  void removeFinishedSegments();
  Result<std::optional<SpoolRecord>> readAt(const Segment& segment, uint64_t seq);

  std::string dir_;
  uint64_t max_messages_;
  std::deque<Segment> segments_;
  // Lets go of the segment being written; its records not yet flushed
  // wait for the next flush in an open file of their own (beyond
  // kMaxSegmentsAwaitingFlush they are flushed now; error: "sync buffer
  // file: <cause>").
  Status retireWriter();

  // The last segment, when this run opened it. Shared with a flush that
  // runs, so that a file let go of here stays open until it is flushed.
  std::shared_ptr<platform::File> writer_;
  bool writer_unsynced_ = false;  // writer_ holds records not yet flushed
  bool segment_started_ = false;  // a segment file was made since the last flush
  // Finished segments with records not yet flushed (kMaxSegmentsAwaitingFlush).
  std::vector<std::shared_ptr<platform::File>> finished_unsynced_;
  uint64_t flushed_through_ = 0;
  uint64_t head_ = 0;          // oldest undelivered sequence number
  uint64_t next_seq_ = 0;      // number of the next appended message
  uint64_t cursor_ = 0;        // next message Next() hands out
  uint64_t saved_head_ = UINT64_MAX;
  uint64_t dropped_ = 0;
  std::set<uint64_t> delivered_ahead_;  // delivered numbers above head_
  Reader reader_;
};

}  // namespace linetally::mqtt

#endif  // LINETALLY_INTERNAL_MQTT_SPOOL_H_
