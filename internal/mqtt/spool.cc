/*
 * Keeps messages in numbered segment files under one folder and hands them out in the order they
 * came. Open rebuilds the segment list by scanning and parsing each file, then sets head_,
 * next_seq_ and cursor_ from that list and from the head file. Append writes one length-prefixed
 * record per message to the newest segment, while Next and readAt read records back through one
 * cached Reader. Delivered and dropOldest move head_ forward and delete segments that fall wholly
 * below it. Syncing to disk is split from writing: TakeFlush gathers the files and folder that
 * need it, SpoolFlush::Run syncs them, and FlushDone records how it went, so Run can happen
 * outside the owner's lock.
 */
#include "internal/mqtt/spool.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/base/integer.h"

namespace linetally::mqtt {
namespace {

// Each record starts with two 4-byte little-endian lengths, topic then payload, followed by the
// topic bytes and the payload bytes.
constexpr size_t kHeaderBytes = 8;
constexpr char kSegmentSuffix[] = ".seg";
constexpr char kHeadFile[] = "head";

// Least significant byte first, so 0x01020304 is stored as 04 03 02 01 on any host.
void putU32(char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint32_t getU32(const char* in) {
  uint32_t value = 0;
  // The cast through unsigned char keeps a byte of 0x80 or more from sign-extending into the
  // higher bits.
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return value;
}

// Length of the complete record starting at `offset` of `bytes`, or 0 when
// the bytes end before it does. A length past kMaxRecordBytes is damage.
Result<size_t> recordLength(std::string_view bytes, size_t offset) {
  // Expects offset no greater than bytes.size(); fewer than 8 bytes left means the header itself
  // is cut, which is reported as 0.
  if (bytes.size() - offset < kHeaderBytes) return size_t{0};
  uint32_t topic = getU32(bytes.data() + offset);
  uint32_t payload = getU32(bytes.data() + offset + 4);
  // Written as a subtraction so that topic plus payload cannot overflow uint32_t; the limit
  // applies to their sum, the same check Append makes before writing.
  if (topic > kMaxRecordBytes || payload > kMaxRecordBytes - topic) {
    return Fail(Error("damaged record"));
  }
  // For a 5-byte topic and a 10-byte payload: 8 + 5 + 10 = 23.
  size_t total = kHeaderBytes + topic + payload;
  if (bytes.size() - offset < total) return size_t{0};
  return total;
}

// Reads 64 KiB at a time until Read returns 0, so the whole file ends up in memory.
Result<std::string> readAll(platform::File& file) {
  std::string data;
  char buf[65536];
  for (;;) {
    Result<size_t> n = file.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    data.append(buf, *n);
  }
}

}  // namespace

// A max_messages of 0 is raised to 1.
Spool::Spool(std::string dir, uint64_t max_messages)
    : dir_(std::move(dir)), max_messages_(std::max<uint64_t>(max_messages, 1)) {}

std::string Spool::segmentPath(uint64_t first) const {
  char name[32];
  // Twenty zero-padded digits hold any uint64_t, so names sort the same way as numbers: a first of
  // 256 gives 00000000000000000256.seg.
  std::snprintf(name, sizeof name, "%020llu%s", static_cast<unsigned long long>(first),
                kSegmentSuffix);
  return platform::JoinPath(dir_, name);
}

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir, uint64_t max_messages) {
  Status made = platform::MkdirAll(dir, 0750);
  if (!made) return Fail(Wrap("create buffer folder", made.error()));
  Result<std::vector<std::string>> names = platform::ListDir(dir);
  if (!names) return Fail(Wrap("read buffer folder", names.error()));

  std::unique_ptr<Spool> spool(new Spool(dir, max_messages));
  std::vector<uint64_t> firsts;
  for (const std::string& name : *names) {
    std::string_view view = name;
    // Files without the suffix, or whose name before it does not parse as a number, are ignored.
    if (!view.ends_with(kSegmentSuffix)) continue;
    std::expected<uint64_t, IntegerError> first =
        ParseInteger<uint64_t>(view.substr(0, view.size() - std::strlen(kSegmentSuffix)));
    if (first) firsts.push_back(*first);
  }
  // Segments are taken in numeric order so that each can be checked against the one before it.
  std::sort(firsts.begin(), firsts.end());

  // Count the complete records of each segment; numbering goes on from the
  // last one. A segment that overlaps its predecessor (never written so by
  // this code) is left out.
  for (uint64_t first : firsts) {
    if (!spool->segments_.empty()) {
      const Segment& last = spool->segments_.back();
      if (first < last.first + last.count) continue;
    }
    Result<platform::File> file = platform::File::OpenRead(spool->segmentPath(first));
    if (!file) return Fail(Wrap("read buffer file", file.error()));
    Result<std::string> bytes = readAll(*file);
    if (!bytes) return Fail(Wrap("read buffer file", bytes.error()));
    uint64_t count = 0;
    size_t offset = 0;
    while (true) {
      Result<size_t> length = recordLength(*bytes, offset);
      // Records before the bad spot still count and nothing after it is read; writer_ is still
      // null here, so the next Append starts a new file instead of writing after the damage.
      if (!length || *length == 0) break;  // a cut or damaged end: the rest is unusable
      offset += *length;
      ++count;
    }
    spool->segments_.push_back({first, count});
  }

  // Without a head file, the head is the first record still on disk, and numbering continues after
  // the last counted record.
  if (!spool->segments_.empty()) {
    spool->head_ = spool->segments_.front().first;
    const Segment& last = spool->segments_.back();
    spool->next_seq_ = last.first + last.count;
  }
  Result<std::string> head_text = platform::ReadFile(platform::JoinPath(dir, kHeadFile));
  std::expected<uint64_t, IntegerError> saved = std::unexpected(IntegerError::kSyntax);
  if (head_text) saved = ParseInteger<uint64_t>(*head_text);
  // A missing or unparsable head file leaves saved_head_ at UINT64_MAX, so the first SaveHead
  // writes the file.
  if (saved) {
    if (spool->segments_.empty()) {
      spool->next_seq_ = *saved;  // numbering goes on, so late acknowledgements never match
    }
    // The saved head is held inside the range the segments cover: with segments spanning 100..356,
    // a saved 200 gives 200, 50 gives 100 and 400 gives 356.
    spool->head_ = std::clamp(*saved, spool->head_, spool->next_seq_);
    spool->saved_head_ = *saved;
  }
  // Every undelivered message from the earlier run is handed out again from the start.
  spool->cursor_ = spool->head_;
  spool->flushed_through_ = spool->next_seq_;
  // Deletes segment files lying wholly below a saved head; writer_ is null, so the rule for the
  // segment being written does not apply.
  spool->removeFinishedSegments();
  while (spool->size() > spool->max_messages_) spool->dropOldest();
  return spool;
}

Result<bool> Spool::Append(std::string_view topic, std::string_view payload) {
  // This is the same limit recordLength enforces, so every record written can be read back.
  if (topic.size() > kMaxRecordBytes || payload.size() > kMaxRecordBytes - topic.size()) {
    return Fail(Error("write buffer file: message too large"));
  }
  // A null writer_ covers both the first append after Open and the first one after a failed write,
  // so neither a file from an earlier run nor one ending in a partial record is ever appended to.
  bool need_segment =
      writer_ == nullptr || segments_.empty() || segments_.back().count >= kRecordsPerSegment;
  if (need_segment) {
    // The finished segment's last records go to the disk with the next
    // flush.
    if (Status retired = retireWriter(); !retired) return Fail(retired.error());
    // The new file is named after the number its first record will get.
    Result<platform::File> file = platform::File::OpenAppend(segmentPath(next_seq_), 0640);
    if (!file) return Fail(Wrap("write buffer file", file.error()));
    writer_ = std::make_shared<platform::File>(std::move(*file));
    // The new folder entry must be synced too; the next TakeFlush picks that up from this flag.
    segment_started_ = true;
    segments_.push_back({next_seq_, 0});
  }
  std::string record;
  record.resize(kHeaderBytes);
  putU32(record.data(), static_cast<uint32_t>(topic.size()));
  putU32(record.data() + 4, static_cast<uint32_t>(payload.size()));
  record.append(topic);
  record.append(payload);
  Status written = writer_->Write(record);
  if (!written) {
    // The file may now end in part of a record: never append after it.
    (void)retireWriter();
    // Only a segment that got no record is forgotten and its file removed; one that has records
    // keeps them readable, and next_seq_ is unchanged either way.
    if (segments_.back().count == 0) {
      segments_.pop_back();
      Status removed = platform::RemoveFile(segmentPath(next_seq_));
      (void)removed;
    }
    return Fail(Wrap("write buffer file", written.error()));
  }
  writer_unsynced_ = true;
  ++segments_.back().count;
  ++next_seq_;
  bool dropped = false;
  // One append adds one message, so a single drop is enough to return to max_messages.
  if (size() > max_messages_) {
    dropOldest();
    dropped = true;
  }
  return dropped;
}

// Syncs each file's data, then the folder's entries; the first failure stops the run and is
// returned.
Status SpoolFlush::Run() const {
  for (const std::shared_ptr<platform::File>& file : files) {
    if (Status synced = file->SyncData(); !synced) {
      return Fail(Wrap("sync buffer file", synced.error()));
    }
  }
  if (!dir.empty()) {
    if (Status synced = platform::SyncDir(dir); !synced) {
      return Fail(Wrap("sync buffer file", synced.error()));
    }
  }
  return Ok();
}

Status Spool::retireWriter() {
  std::shared_ptr<platform::File> finished = std::move(writer_);
  writer_ = nullptr;
  const bool unsynced = std::exchange(writer_unsynced_, false);
  if (finished == nullptr || !unsynced) return Ok();
  // The shared_ptr keeps the file open until a flush has synced it; once kMaxSegmentsAwaitingFlush
  // files are waiting, this one is synced here instead.
  if (finished_unsynced_.size() < kMaxSegmentsAwaitingFlush) {
    finished_unsynced_.push_back(std::move(finished));
    return Ok();
  }
  if (Status synced = finished->SyncData(); !synced) {
    return Fail(Wrap("sync buffer file", synced.error()));
  }
  return Ok();
}

std::optional<SpoolFlush> Spool::TakeFlush() {
  SpoolFlush flush;
  // Taken before Run, so a record appended while the flush runs is not claimed to be on disk.
  flush.through = next_seq_;
  flush.files = std::move(finished_unsynced_);
  finished_unsynced_.clear();
  // The writer is shared, not moved, so appends continue into it; they set writer_unsynced_ again
  // and go to the next flush.
  if (writer_ != nullptr && writer_unsynced_) flush.files.push_back(writer_);
  writer_unsynced_ = false;
  if (segment_started_) flush.dir = dir_;
  segment_started_ = false;
  // Nothing is pending, so every record so far already counts as on disk.
  if (flush.files.empty() && flush.dir.empty()) {
    flushed_through_ = next_seq_;
    return std::nullopt;
  }
  return flush;
}

void Spool::FlushDone(const SpoolFlush& flush, bool succeeded) {
  if (succeeded) {
    // max keeps flushed_through_ from going backwards.
    flushed_through_ = std::max(flushed_through_, flush.through);
    return;
  }
  // Handed out again with the next flush.
  if (!flush.dir.empty()) segment_started_ = true;
  for (const std::shared_ptr<platform::File>& file : flush.files) {
    if (file == writer_) {
      writer_unsynced_ = true;
    } else if (std::find(finished_unsynced_.begin(), finished_unsynced_.end(), file) ==
               finished_unsynced_.end()) {
      finished_unsynced_.push_back(file);
    }
  }
}

Status Spool::Sync() {
  std::optional<SpoolFlush> flush = TakeFlush();
  if (!flush) return Ok();
  Status ran = flush->Run();
  FlushDone(*flush, ran.has_value());
  return ran;
}

void Spool::dropOldest() {
  // There is nothing to drop when the spool is empty.
  if (head_ >= next_seq_) return;
  ++head_;
  ++dropped_;
  // head_ may now sit on a number that was already delivered ahead, which advanceHead steps over.
  advanceHead();
}

void Spool::advanceHead() {
  // Example: head_ is 6 after delivering 5, with the set {6,7,9}: 6 and 7 move head_ to 8 and are
  // erased, and 9 stays. Entries below head_ are erased without moving it.
  while (!delivered_ahead_.empty() && *delivered_ahead_.begin() <= head_) {
    if (*delivered_ahead_.begin() == head_) ++head_;
    delivered_ahead_.erase(delivered_ahead_.begin());
  }
  // Keeps the cursor from pointing at a dropped or delivered message.
  if (cursor_ < head_) cursor_ = head_;
  removeFinishedSegments();
}

void Spool::removeFinishedSegments() {
  while (!segments_.empty()) {
    const Segment& front = segments_.front();
    // Only segments whose last record is below head_ are finished.
    if (front.first + front.count > head_) break;
    // The segment still being written is finished only when full; otherwise
    // it stays for the next appends.
    bool is_tail = segments_.size() == 1 && writer_ != nullptr;
    if (is_tail && front.count < kRecordsPerSegment) break;
    if (is_tail) {
      // Delivered whole: nothing of it needs the disk any more.
      writer_ = nullptr;
      writer_unsynced_ = false;
    }
    // The cached reader must not keep reading a deleted file.
    if (reader_.open && reader_.first == front.first) reader_ = Reader();
    Status removed = platform::RemoveFile(segmentPath(front.first));
    (void)removed;  // a leftover file is skipped as already delivered next time
    segments_.pop_front();
  }
}

void Spool::Delivered(uint64_t seq) {
  // Numbers below head_ are already delivered or dropped, and numbers at or past next_seq_ were
  // never appended.
  if (seq < head_ || seq >= next_seq_) return;
  if (seq == head_) {
    ++head_;
  } else {
    // A message acknowledged out of order is remembered until head_ reaches it, and is subtracted
    // from size() in the meantime.
    delivered_ahead_.insert(seq);
  }
  advanceHead();
}

void Spool::Rewind() { cursor_ = head_; }

Result<std::optional<SpoolRecord>> Spool::Next() {
  while (cursor_ < next_seq_ && delivered_ahead_.count(cursor_) != 0) ++cursor_;
  if (cursor_ >= next_seq_) return std::optional<SpoolRecord>();
  for (const Segment& segment : segments_) {
    if (cursor_ >= segment.first && cursor_ < segment.first + segment.count) {
      Result<std::optional<SpoolRecord>> record = readAt(segment, cursor_);
      // The cursor moves only when a record is returned, so a read error leaves it in place for
      // the next try.
      if (record && record->has_value()) ++cursor_;
      return record;
    }
  }
  return std::optional<SpoolRecord>();  // not reached: segments cover head_..next_seq_
}

Result<std::optional<SpoolRecord>> Spool::readAt(const Segment& segment, uint64_t seq) {
  // Reopens for a different segment, or when seq lies behind where the reader already is (after
  // Rewind or Unsend), and then reads forward from the segment's start.
  if (!reader_.open || reader_.first != segment.first || reader_.seq > seq) {
    reader_ = Reader();
    Result<platform::File> file = platform::File::OpenRead(segmentPath(segment.first));
    if (!file) return Fail(Wrap("read buffer file", file.error()));
    reader_.file = std::move(*file);
    reader_.first = segment.first;
    reader_.seq = segment.first;
    reader_.open = true;
  }
  while (true) {
    // Bytes accumulate in reader_.bytes and offsets are never reset while the segment stays open,
    // so memory grows to at most one segment.
    Result<size_t> length = recordLength(reader_.bytes, reader_.offset);
    if (!length) {
      return Fail(Wrap("read buffer file", Error(segmentPath(segment.first) + ": " +
                                                 length.error().message())));
    }
    if (*length == 0) {
      char buf[65536];
      Result<size_t> n = reader_.file.Read(buf, sizeof buf);
      if (!n) return Fail(Wrap("read buffer file", n.error()));
      // The record count came from Open or Append, so a file that ends first was cut short or
      // changed.
      if (*n == 0) {
        return Fail(Wrap("read buffer file",
                         Error(segmentPath(segment.first) + ": ends before its records")));
      }
      reader_.bytes.append(buf, *n);
      continue;
    }
    if (reader_.seq == seq) {
      const char* at = reader_.bytes.data() + reader_.offset;
      uint32_t topic = getU32(at);
      uint32_t payload = getU32(at + 4);
      SpoolRecord record;
      record.seq = seq;
      record.topic.assign(at + kHeaderBytes, topic);
      record.payload.assign(at + kHeaderBytes + topic, payload);
      return std::optional<SpoolRecord>(std::move(record));
    }
    // Skips earlier records one at a time, counting reader_.seq up to the number wanted.
    reader_.offset += *length;
    ++reader_.seq;
  }
}

std::optional<uint64_t> Spool::HeadToSave() const {
  if (saved_head_ == head_) return std::nullopt;
  return head_;
}

Status Spool::WriteHeadFile(uint64_t head) const {
  // Written as decimal text, the form Open parses back.
  Status written =
      platform::WriteFileAtomic(platform::JoinPath(dir_, kHeadFile), std::to_string(head), 0640);
  if (!written) return Fail(Wrap("write buffer head", written.error()));
  return Ok();
}

Status Spool::SaveHead() {
  std::optional<uint64_t> head = HeadToSave();
  if (!head) return Ok();
  Status written = WriteHeadFile(*head);
  // Marked only after a successful write, so a failed write is tried again by the next SaveHead.
  if (written) MarkHeadSaved(*head);
  return written;
}

}  // namespace linetally::mqtt
