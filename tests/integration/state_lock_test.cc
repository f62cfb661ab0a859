// One program per state directory: a second start on the same directory is
// refused whatever its port, and a program killed without a chance to clean
// up leaves nothing that blocks the next start.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/integration/program.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

TEST(StateLockTest, ASecondProgramOnTheSameDirectoryIsRefusedAndAKilledOneBlocksNothing) {
  TempDir dir;
  const std::string state = dir.Join("state");
  Program first(state, dir.path());
  ASSERT_TRUE(first.process().running()) << first.Log();

  // Another port, the same directory: refused before it serves or writes.
  const std::string log = dir.Join("second.log");
  Process second({ProgramPath(), "-port", std::to_string(PickFreePort()), "-state-dir", state},
                 dir.Join("second.out"), log, {{"BROWSER", "true"}});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(20s), 1);
  const std::string refusal = "another linetally is using " + state + " (pid " +
                              std::to_string(first.process().pid()) + ")";
  EXPECT_NE(ReadFileOrEmpty(log).find("Error: " + refusal + "\n"), std::string::npos)
      << ReadFileOrEmpty(log);
  EXPECT_EQ(ReadFileOrEmpty(log).find("HTTP server starting"), std::string::npos);
  // The first one goes on serving.
  EXPECT_EQ(first.Get("/api/status").status, 200);

  // Killed at once: the system drops its lock, and the next start runs.
  EXPECT_EQ(first.Stop(platform::Signals().kill, 10s), 128 + platform::Signals().kill);
  Program third(state, dir.path());
  EXPECT_TRUE(third.process().running()) << third.Log();
  EXPECT_EQ(third.Get("/api/status").status, 200);
}

}  // namespace
}  // namespace linetally::testing
