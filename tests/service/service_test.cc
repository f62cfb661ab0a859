#include "cmd/linetally/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/linetally/flags.h"
#include "cmd/linetally/service_log.h"
#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace linetally::shell {
namespace {

using std::chrono::seconds;
using testing::TempDir;

TEST(ServiceCommandLineTest, RunsTheServiceWithTheOptionsGivenAtInstall) {
  const std::string program = "C:\\Program Files\\Tessaline Reader\\linetally.exe";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"-install-service"}, {program, "-service"}},
      {{"--install-service"}, {program, "-service"}},
      {{"-install-service=true"}, {program, "-service"}},
      {{"-port", "9090", "-install-service"}, {program, "-service", "-port", "9090"}},
      {{"-install-service", "-state-dir", "D:\\QA data", "-mqtt-url=tcp://broker:1883"},
       {program, "-service", "-state-dir", "D:\\QA data", "-mqtt-url=tcp://broker:1883"}},
      // Only the option itself goes: a value that looks like it stays.
      {{"-install-service", "-mqtt-topic", "-install-service-log"},
       {program, "-service", "-mqtt-topic", "-install-service-log"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceCommandLine(program, c.args), c.want) << c.args.size();
    // What the manager starts parses as a service run with the same options.
    std::vector<std::string> started(c.want.begin() + 1, c.want.end());
    ParseOutcome parsed = ParseArgs(started);
    ASSERT_EQ(parsed.kind, ParseOutcome::Kind::kOk) << parsed.error;
    EXPECT_TRUE(parsed.options.service);
    EXPECT_FALSE(parsed.options.install_service);
  }
}

TEST(ServiceRegistrationTest, StartsWithWindowsAndIsRestartedAfterAFailure) {
  platform::ServiceRegistration r =
      ServiceRegistrationFor("C:\\linetally.exe", {"-install-service", "-port", "9090"});
  EXPECT_EQ(r.name, "TessalineReader");
  EXPECT_EQ(r.display_name, "Tessaline Reader");
  EXPECT_FALSE(r.description.empty());
  EXPECT_EQ(r.command_line,
            (std::vector<std::string>{"C:\\linetally.exe", "-service", "-port", "9090"}));
  EXPECT_TRUE(r.start_with_windows);
  // Every failure is followed by a restart: the list is not empty and the
  // last delay (repeated for later failures) is a restart too.
  EXPECT_EQ(r.restart_delays, (std::vector<seconds>{seconds(10), seconds(10), seconds(60)}));
  EXPECT_EQ(r.failure_reset, seconds(86400));
  // The ordered stop (2 s collector, 5 s server) fits in a shutdown's wait.
  EXPECT_GE(r.shutdown_wait, seconds(15));
}

TEST(ServiceStateDirTest, UnderProgramDataUnlessChosen) {
  EXPECT_EQ(ServiceStateDir("", "C:\\ProgramData"),
            platform::JoinPath(platform::JoinPath("C:\\ProgramData", "Tessaline"), "linetally"));
  EXPECT_EQ(ServiceStateDir("D:\\QA", "C:\\ProgramData"), "D:\\QA");
}

// On Windows the folder exists and the program, started from a console, is
// told it was not started by the service manager; elsewhere every service
// call says there is no such manager.
TEST(ServicePlatformTest, OutsideTheServiceManager) {
  Result<std::string> program = platform::ProgramPath();
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_TRUE(platform::Stat(*program)->regular) << *program;

  bool ran = false;
  Result<int> run =
      platform::RunAsService("TessalineReaderTest", [&](const std::function<void()>&) {
        ran = true;
        return platform::ServiceExit{};
      });
  ASSERT_FALSE(run);
  EXPECT_FALSE(ran);
  Result<std::string> program_data = platform::ProgramDataDir();
#ifdef _WIN32
  EXPECT_EQ(run.error().message(), "the program was not started by the service manager");
  ASSERT_TRUE(program_data) << program_data.error().message();
  EXPECT_TRUE(platform::Stat(*program_data)->directory) << *program_data;
#else
  EXPECT_EQ(run.error().message(), "the Windows service manager is not on this system");
  ASSERT_FALSE(program_data);
  EXPECT_EQ(platform::InstallService(ServiceRegistrationFor(*program, {})).error().message(),
            "the Windows service manager is not on this system");
  EXPECT_EQ(platform::RemoveService("TessalineReader", seconds(1)).error().message(),
            "the Windows service manager is not on this system");
#endif
}

TEST(ServiceLogTest, AppendsAndKeepsOneOlderFileWhenFull) {
  TempDir dir;
  const std::string path = platform::JoinPath(dir.path(), "linetally.log");
  testing::WriteFileOrDie(path, "from the last run\n");
  {
    Result<std::unique_ptr<ServiceLog>> log = ServiceLog::Open(dir.path(), 40);
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ((*log)->path(), path);
    (*log)->Write("record one: 17 b\n");  // 18 + 17 = 35 bytes: fits
    EXPECT_EQ(testing::ReadFileOrEmpty(path), "from the last run\nrecord one: 17 b\n");
    (*log)->Write("record two: 17 b\n");  // would pass 40: a new file
    EXPECT_EQ(testing::ReadFileOrEmpty(path + ".1"), "from the last run\nrecord one: 17 b\n");
    EXPECT_EQ(testing::ReadFileOrEmpty(path), "record two: 17 b\n");
    (*log)->Write("record three: 19\n");
    (*log)->Write("record four: 18 b\n");  // replaces the older file
    EXPECT_EQ(testing::ReadFileOrEmpty(path + ".1"), "record two: 17 b\nrecord three: 19\n");
    EXPECT_EQ(testing::ReadFileOrEmpty(path), "record four: 18 b\n");
    // A record larger than the bound still goes in, alone in its file.
    const std::string big(100, 'x');
    (*log)->Write(big);
    EXPECT_EQ(testing::ReadFileOrEmpty(path), big);
  }
  // Reopened, it appends to what is there.
  Result<std::unique_ptr<ServiceLog>> again = ServiceLog::Open(dir.path(), 1000);
  ASSERT_TRUE(again);
  (*again)->Write("after restart\n");
  EXPECT_EQ(testing::ReadFileOrEmpty(path), std::string(100, 'x') + "after restart\n");
}

TEST(ServiceLogTest, AFolderThatCannotHoldTheLogIsAnError) {
  TempDir dir;
  testing::WriteFileOrDie(dir.Join("file"), "");
  Result<std::unique_ptr<ServiceLog>> log =
      ServiceLog::Open(platform::JoinPath(dir.Join("file"), "sub"));
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error().message().starts_with("open service log: ")) << log.error().message();
}

}  // namespace
}  // namespace linetally::shell
