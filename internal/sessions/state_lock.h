// The lock that keeps a state directory to one program: two programs on the
// same directory would write the same event file and registry (duplicate
// event ids, a registry each overwrites). The lock is a file in the
// directory, "linetally.lock", locked by the system for as long as the
// holding process lives (a killed process leaves no lock behind) and holding
// that process's id for the message of the one refused. Thread-safe.

#ifndef LINETALLY_INTERNAL_SESSIONS_STATE_LOCK_H_
#define LINETALLY_INTERNAL_SESSIONS_STATE_LOCK_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/platform.h"

namespace linetally::sessions {

// The lock file's path in `state_dir`.
std::string LockPath(std::string_view state_dir);

// Creates `state_dir` (0700) if needed and takes its lock. The returned file
// holds the lock: keep it open for the process's life. Fails with "another
// linetally is using STATE_DIR (pid N)" (STATE_DIR being `state_dir`) when
// another process holds it, or with the error of the directory or the file.
Result<platform::File> LockStateDir(const std::string& state_dir);

}  // namespace linetally::sessions

#endif  // LINETALLY_INTERNAL_SESSIONS_STATE_LOCK_H_
