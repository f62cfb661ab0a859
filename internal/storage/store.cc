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

  if (auto s = platform::MkdirAll(platform::DirName(path), kDataDirMode); !s) {
    Error failed = Wrap("create data directory", s.error());
    storage_error_ = failed.message();
    return Fail(std::move(failed));
  }
  auto file = platform::File::OpenAppend(path, kEventFileMode);
  if (!file) {
    Error failed = Wrap("open events file", file.error());
    storage_error_ = failed.message();
    return Fail(std::move(failed));
  }
  file_ = std::move(*file);
  filePath_ = path;
  ends_mid_line_ = endsMidLine(path);
  file_identity_ = file_.Identity().value_or(platform::FileIdentity{});
  next_file_check_ = std::chrono::steady_clock::now() + file_check_interval_;

  // A file that cannot be read back only leaves the ring short; the store is
  // attached and appends all the same.
  (void)seedFromFileLocked();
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
    stored->json.assign(view.Line);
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
  if (auto s = platform::MkdirAll(platform::DirName(filePath_), kDataDirMode); !s) {
    return Fail(Wrap("create data directory", s.error()));
  }
  auto file = platform::File::OpenAppend(filePath_, kEventFileMode);
  if (!file) return Fail(Wrap("open events file", file.error()));
  file_ = std::move(*file);
  file_identity_ = file_.Identity().value_or(platform::FileIdentity{});
  ends_mid_line_ = endsMidLine(filePath_);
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

Status Store::Append(const Event& event, bool* recreated) {
  auto stored = std::make_shared<StoredEvent>();
  {
    std::unique_lock lock(mu_);
    if (filePath_.empty()) {
      storage_error_ = "no active data file: call Rotate before Append";
      return Fail(storage_error_);
    }
    Status checked = checkFileLocked(recreated);
    stored->id = nextID_;
    nextID_ = idAfter(nextID_);
    std::string& line = stored->json;
    line.reserve(estimateLineBytes(event) + 2);
    AppendEventJSON(&line, event, stored->id);
    // One write for the whole line; the line feed is not part of the stored
    // JSON, so it is added only for the write.
    line.push_back('\n');
    Status written = checked;
    if (!written) {
      // No file to write to: the line is lost, as with a failed write.
    } else if (ends_mid_line_) {
      written = file_.Write("\n" + line);
    } else {
      written = file_.Write(line);
    }
    line.pop_back();
    if (written) {
      ends_mid_line_ = false;
    } else if (file_.is_open()) {
      ends_mid_line_ = endsMidLine(filePath_);
    }
    // The event keeps its id and its place in the ring even when the write
    // failed; only the file and the subscribers miss it.
    putLocked(stored);
    if (!written) {
      Error failed = Wrap("write event", written.error());
      storage_error_ = failed.message();
      return Fail(std::move(failed));
    }
    storage_error_.clear();
  }
  if (append_hook_) append_hook_(event, *stored);
  std::shared_lock lock(subMu_);
  for (const auto& [id, queue] : subs_) queue->TryPush(stored);
  return Ok();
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
  filePath_.clear();
  if (!file_.is_open()) return Ok();
  return file_.Close();
}

}  // namespace linetally::storage
