#include "internal/sessions/state_lock.h"

#include <chrono>
#include <thread>

#include "internal/base/integer.h"

namespace linetally::sessions {

namespace {

constexpr const char* kLockName = "linetally.lock";
constexpr unsigned kStateDirMode = 0700;
constexpr unsigned kLockFileMode = 0600;
// A holder writes its id right after it took the lock; a start that comes
// in between looks again a few times before it reports the holder unknown.
constexpr int kHolderReadAttempts = 20;
constexpr std::chrono::milliseconds kHolderReadPause{25};

// The process id in a holder's text ("1234\n"); nothing when it is not one.
std::optional<int> holderPid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::expected<int, IntegerError> pid = ParseInteger<int>(text);
  if (!pid || *pid <= 0) return std::nullopt;
  return *pid;
}

}  // namespace

std::string LockPath(std::string_view state_dir) {
  return platform::JoinPath(state_dir, kLockName);
}

Result<platform::File> LockStateDir(const std::string& state_dir) {
  if (Status made = platform::MkdirAll(state_dir, kStateDirMode); !made) {
    return Fail(Wrap("create state directory", made.error()));
  }
  const std::string path = LockPath(state_dir);
  const std::string own = std::to_string(platform::CurrentProcessId()) + "\n";
  std::optional<int> holder;
  for (int attempt = 0; attempt < kHolderReadAttempts; ++attempt) {
    Result<platform::FileLock> lock = platform::TryLockFile(path, kLockFileMode, own);
    if (!lock) return Fail(Wrap("lock state directory", lock.error()));
    if (lock->taken) return std::move(lock->file);
    holder = holderPid(lock->holder);
    if (holder) break;
    std::this_thread::sleep_for(kHolderReadPause);
  }
  return Fail("another linetally is using " + state_dir + " (pid " +
              (holder ? std::to_string(*holder) : std::string("unknown")) + ")");
}

}  // namespace linetally::sessions
