/*
 * Keeps the service's log in one file and rotates it by size. Open joins the directory with
 * "linetally.log", opens it for appending and reads its current size, so the byte count already
 * includes what earlier runs wrote. Each Write holds the mutex, so records from different threads
 * are never interleaved. It checks the size first: when the new text would pass max_bytes_, it
 * closes the file, moves it to ".1" and reopens a fresh file before appending.
 */
#include "cmd/linetally/service_log.h"

#include <memory>

namespace linetally::shell {

namespace {

constexpr unsigned kLogFileMode = 0640;

}  // namespace

ServiceLog::ServiceLog(std::string path, platform::File file, int64_t size, int64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes), file_(std::move(file)), size_(size) {}

Result<std::unique_ptr<ServiceLog>> ServiceLog::Open(const std::string& dir, int64_t max_bytes) {
  const std::string path = platform::JoinPath(dir, "linetally.log");
  Result<platform::File> file = platform::File::OpenAppend(path, kLogFileMode);
  if (!file) return Fail(Wrap("open service log", file.error()));
  Result<int64_t> size = file->Size();
  if (!size) return Fail(Wrap("open service log", size.error()));
  return std::unique_ptr<ServiceLog>(new ServiceLog(path, std::move(*file), *size, max_bytes));
}

void ServiceLog::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  // The size_ > 0 test lets a record bigger than max_bytes_ go into an empty file instead of
  // rotating on every write. With max 100, size 90 and a 20-byte text, 110 > 100, so the file
  // rotates.
  if (size_ > 0 && size_ + static_cast<int64_t>(text.size()) > max_bytes_) {
    // The full file becomes the older one; if that cannot be done, this one
    // is begun again rather than grown without end.
    (void)file_.Close();
    const bool renamed = static_cast<bool>(platform::RenameFile(path_, path_ + ".1"));
    Result<platform::File> fresh = renamed ? platform::File::OpenAppend(path_, kLogFileMode)
                                           : platform::File::Create(path_, kLogFileMode);
    // Here size_ is unchanged and file_ is closed, so the next Write tries the rotation again.
    if (!fresh) return;
    file_ = std::move(*fresh);
    size_ = 0;
  }
  if (!file_.is_open()) return;
  // Only bytes that were actually written count toward the next rotation.
  if (file_.Write(text)) size_ += static_cast<int64_t>(text.size());
}

}  // namespace linetally::shell
