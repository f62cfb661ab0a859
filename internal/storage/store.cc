#include "internal/storage/store.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "internal/storage/event_decoder.h"
#include "internal/storage/event_file.h"
#include "internal/storage/tail_reader.h"

namespace linetally::storage {

namespace {

constexpr unsigned kDataDirMode = 0750;
constexpr unsigned kEventFileMode = 0600;

// A close guess of an event line's length, so that the line is built
// without growing its buffer.
size_t estimateLineBytes(const Event& event) {
  size_t n = 96 + event.DeviceIP.size() + event.Command.size() + event.Error.size();
  for (const auto& [name, value] : event.Data) n += name.size() + value.text().size() + 6;
  return n + n / 16;
}

// True when the file at `path` is not empty and its last byte is not a line
// feed; also when that cannot be told (a stray line feed only adds an empty
// line, which readers skip).
bool endsMidLine(const std::string& path) {
  auto file = platform::File::OpenRead(path);
  if (!file) return true;
  Result<int64_t> size = file->Size();
  if (!size) return true;
  if (*size == 0) return false;
  char last = 0;
  Result<size_t> got = file->ReadAt(&last, 1, *size - 1);
  if (!got || *got != 1) return true;
  return last != '\n';
}

// The id after `id`; a file that already holds the largest id keeps getting
// it rather than overflowing.
int64_t idAfter(int64_t id) { return id < std::numeric_limits<int64_t>::max() ? id + 1 : id; }

}  // namespace

std::unique_ptr<Store> Store::New() { return std::make_unique<Store>(kRingCapacity); }

std::unique_ptr<Store> Store::New(size_t capacity) { return std::make_unique<Store>(capacity); }

Store::Store(size_t capacity) : buf_(capacity > 0 ? capacity : 1) {}

Store::~Store() = default;

void Store::putLocked(StoredEventPtr event) {
  buf_[head_] = std::move(event);
  head_ = (head_ + 1) % buf_.size();
  if (count_ < buf_.size()) ++count_;
}

void Store::clearRingLocked() {
  for (auto& slot : buf_) slot.reset();
  head_ = 0;
  count_ = 0;
  nextID_ = 1;
}

Status Store::Rotate(const std::string& path) {
  std::unique_lock lock(mu_);
  // What still waits for the disk gets one more try in its own file; the
  // live streams and the mirror, which follow the next session, are not
  // offered it.
  if (file_.is_open() && !waiting_.empty()) {
    std::vector<StoredEventPtr> written;
    if (writeWaitingLocked(&written) || !written.empty()) (void)file_.SyncData();
  }
  waiting_.clear();
  dropped_ = 0;
  // A path without an open file is left by a failed attempt to re-create a
  // deleted file; it is let go of like an open one.
  filePath_.clear();
  if (file_.is_open()) {
    // The descriptor is released even when close reports a failure, so the
    // store lets go of it either way and a later Rotate can attach anew.
    Status closed = file_.Close();
    if (!closed) return Fail(Wrap("close current file", closed.error()));
  }
  clearRingLocked();
  storage_error_.clear();
  if (path.empty()) return Ok();

  filePath_ = path;
  if (Status opened = openFileLocked(); !opened) {
    filePath_.clear();
    storage_error_ = opened.error().message();
    return opened;
  }
  next_file_check_ = std::chrono::steady_clock::now() + file_check_interval_;

  // A file that cannot be read back only leaves the ring short; the store is
  // attached and appends all the same.
  (void)seedFromFileLocked();
  return Ok();
}

Status Store::openFileLocked() {
  const std::string dir = platform::DirName(filePath_);
  if (auto s = platform::MkdirAll(dir, kDataDirMode); !s)
    return Fail(Wrap("create data directory", s.error()));
  const bool is_new = !platform::IdentityOf(filePath_).has_value();
  auto file = platform::File::OpenAppend(filePath_, kEventFileMode);
  if (!file) return Fail(Wrap("open events file", file.error()));
  file_ = std::move(*file);
  file_identity_ = file_.Identity().value_or(platform::FileIdentity{});
  file_size_ = file_.Size().value_or(0);
  ends_mid_line_ = endsMidLine(filePath_);
  if (is_new) {
    // The new file's name, and the data directory's own when it was just
    // made, must outlast a power cut as its lines do.
    Status synced = platform::SyncDir(dir);
    if (synced) synced = platform::SyncDir(platform::DirName(dir));
    if (!synced) storage_error_ = Wrap("sync data directory", synced.error()).message();
  }
  return Ok();
}

Status Store::seedFromFileLocked() {
  if (filePath_.empty()) return Ok();
  // The ring's events are found by reading back from the file's end and
  // taken forwards from the first of them, each as the store's line for it.
  int64_t tail_offset = -1;
  size_t found = 0;
  {
    auto tail = TailReader::Open(filePath_);
    if (!tail) return std::unexpected(tail.error());
    if (auto s = (*tail)->FindTail(buf_.size(), &tail_offset, &found); !s) return s;
  }
  if (found == 0) return Ok();
  auto opened = EventFileReader::Open(filePath_);
  if (!opened) return std::unexpected(opened.error());
  EventFileReader& reader = **opened;
  if (auto s = reader.Seek(tail_offset); !s) return s;

  bool any = false;
  int64_t largest = 0;
  EventLineView view;
  for (; found > 0; --found) {
    auto more = reader.NextView(&view);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto stored = std::make_shared<StoredEvent>();
    stored->id = view.ID;
    stored->json.assign(view.line);
    putLocked(std::move(stored));
    largest = any ? std::max(largest, view.ID) : view.ID;
    any = true;
  }
  if (!any) return Ok();
  // The next id follows the largest id of the whole file. Before the ring's
  // events, only lines that may hold a larger id than the ring's are
  // checked: in a file the store wrote, ids ascend and that is none.
  Result<int64_t> before = LargestIDBefore(filePath_, tail_offset, largest);
  if (!before) {
    nextID_ = idAfter(std::max<int64_t>(largest, 0));
    return std::unexpected(before.error());
  }
  nextID_ = idAfter(std::max<int64_t>(*before, 0));
  return Ok();
}

Status Store::checkFileLocked(bool* recreated) {
  if (file_.is_open()) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_file_check_) return Ok();
    next_file_check_ = now + file_check_interval_;
    Result<platform::FileIdentity> at_path = platform::IdentityOf(filePath_);
    // Only a file that is gone (its directory too) or another one counts;
    // when the path cannot be looked at, the open file is written as before.
    const bool gone = !at_path && (IsNotFound(at_path.error()) ||
                                   at_path.error().code() == std::errc::not_a_directory);
    if (at_path ? *at_path == file_identity_ : !gone) return Ok();
    (void)file_.Close();
  }
  // The file was deleted or replaced (or a former attempt to re-create it
  // failed): appends must not go on into a file nobody can read any more.
  if (Status opened = openFileLocked(); !opened) return opened;
  if (recreated != nullptr) *recreated = true;
  return Ok();
}

std::string Store::StorageError() const {
  std::shared_lock lock(mu_);
  return storage_error_;
}

void Store::SetFileCheckInterval(std::chrono::nanoseconds interval) {
  std::unique_lock lock(mu_);
  file_check_interval_ = interval;
  next_file_check_ = std::chrono::steady_clock::now();
}

Store::Backlog Store::WriteBacklog() const {
  std::shared_lock lock(mu_);
  return Backlog{waiting_.size(), dropped_};
}

void Store::waitLocked(StoredEventPtr event) {
  waiting_.push_back(std::move(event));
  if (waiting_.size() > kMaxWaitingEvents) {
    waiting_.pop_front();
    ++dropped_;
  }
}

Status Store::writeLineLocked(const std::string& line) {
  if (ends_mid_line_) {
    if (Status s = file_.Write("\n"); !s) return s;
    ++file_size_;
    ends_mid_line_ = false;
  }
  // One write for the line and its line feed.
  Status written = file_.Write2(line, "\n");
  if (written) {
    file_size_ += static_cast<int64_t>(line.size()) + 1;
    return Ok();
  }
  // Part of the line may have gone out: cut it off, so that no reader ever
  // meets it and the line is written whole once the disk takes it. Should
  // that fail too, the next line starts on a line of its own.
  Result<int64_t> size = file_.Size();
  if (!size || (*size > file_size_ && !file_.Truncate(file_size_))) ends_mid_line_ = true;
  return written;
}

Status Store::writeWaitingLocked(std::vector<StoredEventPtr>* written) {
  while (!waiting_.empty()) {
    if (Status s = writeLineLocked(waiting_.front()->json); !s) return s;
    written->push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return Ok();
}

void Store::offer(std::span<const StoredEventPtr> events) {
  if (events.empty()) return;
  if (append_hook_) append_hook_(events);
  std::shared_lock lock(subMu_);
  for (const StoredEventPtr& event : events) {
    for (const auto& [id, queue] : subs_) queue->TryPush(event);
  }
}

Status Store::Append(const Event& event, bool* recreated) {
  return appendEvents(std::span<const Event>(&event, 1), /*sync=*/false, recreated);
}

Status Store::AppendPoll(std::span<const Event> events, bool* recreated) {
  return appendEvents(events, /*sync=*/true, recreated);
}

Status Store::appendEvents(std::span<const Event> events, bool sync, bool* recreated) {
  std::vector<StoredEventPtr> written;
  Status result = Ok();
  {
    std::unique_lock lock(mu_);
    if (filePath_.empty()) {
      storage_error_ = "no active data file: call Rotate before Append";
      return Fail(storage_error_);
    }
    Status checked = checkFileLocked(recreated);
    for (const Event& event : events) {
      auto stored = std::make_shared<StoredEvent>();
      stored->id = nextID_;
      nextID_ = idAfter(nextID_);
      stored->json.reserve(estimateLineBytes(event));
      AppendEventJSON(&stored->json, event, stored->id);
      // The event keeps its id and its place in the ring whether its line
      // is written now, later or never.
      putLocked(stored);
      waitLocked(std::move(stored));
    }
    written.reserve(waiting_.size());
    Status wrote = checked ? writeWaitingLocked(&written) : checked;
    if (!wrote) result = Fail(Wrap("write event", wrote.error()));
    if (sync && !written.empty()) {
      Status synced = file_.SyncData();
      if (!synced && result) result = Fail(Wrap("sync events file", synced.error()));
    }
    if (result) {
      storage_error_.clear();
    } else {
      storage_error_ = result.error().message();
    }
  }
  offer(written);
  return result;
}

std::vector<StoredEventPtr> Store::Recent(int n) const {
  std::shared_lock lock(mu_);
  size_t wanted = count_;
  if (n >= 1 && static_cast<size_t>(n) < count_) wanted = static_cast<size_t>(n);
  std::vector<StoredEventPtr> events;
  events.reserve(wanted);
  const size_t capacity = buf_.size();
  const size_t start = (head_ + capacity - wanted) % capacity;
  for (size_t i = 0; i < wanted; ++i) events.push_back(buf_[(start + i) % capacity]);
  return events;
}

void Store::SetAppendHook(AppendHook hook) { append_hook_ = std::move(hook); }

int Store::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(count_);
}

int64_t Store::TotalCount() const {
  std::shared_lock lock(mu_);
  return nextID_ - 1;
}

std::string Store::FilePath() const {
  std::shared_lock lock(mu_);
  return filePath_;
}

Subscription Store::Subscribe(int capacity) {
  if (capacity <= 0) capacity = kDefaultQueueCapacity;
  auto queue = std::make_shared<EventQueue>(static_cast<size_t>(capacity));
  std::unique_lock lock(subMu_);
  const int64_t id = subNext_++;
  subs_.emplace(id, queue);
  return Subscription{id, std::move(queue)};
}

void Store::Unsubscribe(int64_t id) {
  std::unique_lock lock(subMu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  it->second->Close();
  subs_.erase(it);
}

Status Store::Close() {
  {
    std::unique_lock lock(subMu_);
    for (auto& [id, queue] : subs_) queue->Close();
    subs_.clear();
  }
  std::unique_lock lock(mu_);
  // What still waits for the disk gets a last try.
  if (file_.is_open() && !waiting_.empty()) {
    std::vector<StoredEventPtr> written;
    if (writeWaitingLocked(&written) || !written.empty()) (void)file_.SyncData();
    waiting_.clear();
  }
  filePath_.clear();
  if (!file_.is_open()) return Ok();
  return file_.Close();
}

}  // namespace linetally::storage
