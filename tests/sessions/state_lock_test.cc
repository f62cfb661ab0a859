// The state directory's lock within one process: each LockStateDir opens the
// lock file anew, so a second call meets the first one's lock as another
// program would.

#include <gtest/gtest.h>

#include <string>

#include "internal/base/platform.h"
#include "internal/sessions/state_lock.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace linetally::sessions {
namespace {

using testing::TempDir;

TEST(StateLockTest, HeldUntilClosedAndNamesItsHolder) {
  TempDir dir;
  // The state directory does not exist yet; the lock makes it before taking the lock file inside
  // it.
  const std::string state = dir.Join("new-state");  // created by the lock
  Result<platform::File> held = LockStateDir(state);
  ASSERT_TRUE(held) << held.error().message();
  const std::string pid = std::to_string(platform::CurrentProcessId());
  // While held, the lock file holds only the holder's process id and one line feed.
  EXPECT_EQ(testing::ReadFileOrEmpty(LockPath(state)), pid + "\n");

  Result<platform::File> refused = LockStateDir(state);
  ASSERT_FALSE(refused);
  // The refusal names both the state directory and the holding process's id.
  EXPECT_EQ(refused.error().message(),
            "another linetally is using " + state + " (pid " + pid + ")");

  // Closing the returned file gives the lock up, so the next call succeeds.
  ASSERT_TRUE(held->Close());
  Result<platform::File> again = LockStateDir(state);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(StateLockTest, AStaleHolderTextIsReplaced) {
  TempDir dir;
  const std::string state = dir.Join("state");
  ASSERT_TRUE(platform::MkdirAll(state, 0700));
  // A leftover pid with an extra line stands in the lock file before any lock is taken.
  testing::WriteFileOrDie(LockPath(state), "99999999\nleft over by a killed program\n");
  Result<platform::File> held = LockStateDir(state);
  ASSERT_TRUE(held) << held.error().message();
  // The whole old text is replaced, not appended to: only the current pid and a line feed remain.
  EXPECT_EQ(testing::ReadFileOrEmpty(LockPath(state)),
            std::to_string(platform::CurrentProcessId()) + "\n");
}

TEST(StateLockTest, ADirectoryThatCannotBeMadeIsAnError) {
  TempDir dir;
  // A plain file stands where the state directory should be made, so making it fails.
  testing::WriteFileOrDie(dir.Join("file"), "x");
  Result<platform::File> held = LockStateDir(dir.Join("file"));
  ASSERT_FALSE(held);
  // rfind from position 0 returning 0 checks that the message begins with this prefix.
  EXPECT_EQ(held.error().message().rfind("create state directory: ", 0), 0u)
      << held.error().message();
}

}  // namespace
}  // namespace linetally::sessions
