// The event file is flushed to the disk once per poll, after the poll's
// lines: shown by tracing the system calls of a collector that polls a fake
// IQ4 (poll_trace_helper) with strace. Linux only; skipped where strace is
// missing or may not trace (ptrace restricted).

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace linetally::collector {
namespace {

using namespace std::chrono_literals;

constexpr int kPolls = 4;
constexpr int kEventsPerPoll = 2;  // the fake IQ4 answers two commands

#if defined(__linux__)
// The descriptor an openat of `path` with `flag` among its flags returned,
// and the trace from there on (a descriptor number may have served another
// file before).
struct Opened {
  std::string fd;
  std::string trace_after;
};
Opened openOf(const std::string& trace, const std::string& path, const std::string& flag) {
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("openat(") == std::string::npos ||
        line.find("\"" + path + "\"") == std::string::npos ||
        line.find(flag) == std::string::npos) {
      continue;
    }
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(= (\d+)$)"))) continue;
    const auto at = lines.tellg();
    return {m[1], at < 0 ? "" : trace.substr(static_cast<size_t>(at))};
  }
  return {};
}

// The calls of the trace on descriptor `fd`, in order: 'w' for a write of a
// line, 's' for a flush of the data, 'f' for a full flush.
std::string callsOn(const std::string& trace, const std::string& fd) {
  const std::regex call(R"(^\d+\s+(write|writev|fdatasync|fsync)\()" + fd + R"([, )])");
  std::string calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    calls.push_back(m[1] == "fdatasync" ? 's' : m[1] == "fsync" ? 'f' : 'w');
  }
  return calls;
}
#endif

TEST(PollFlushTraceTest, EachPollIsFlushedOnceAfterItsLines) {
#if !defined(__linux__)
  GTEST_SKIP() << "the system-call trace is taken with strace, on Linux only";
#else
  const std::string strace = "/usr/bin/strace";
  if (!platform::Stat(strace))
    GTEST_SKIP() << "strace is not installed (scripts/install-deps installs it)";
  testing::TempDir dir;
  const std::string events = dir.Join("data/events.jsonl");
  const std::string trace_path = dir.Join("trace.txt");
  testing::Process traced({strace, "-f", "-s", "4096", "-o", trace_path, "-e",
                           "trace=openat,write,writev,fdatasync,fsync", POLL_TRACE_HELPER, events,
                           std::to_string(kPolls)},
                          dir.Join("out.txt"), dir.Join("err.txt"),
                          // LeakSanitizer stops the process with ptrace, which a traced
                          // process may not use.
                          {{"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(traced.started());
  const std::optional<int> status = traced.Wait(120s);
  ASSERT_TRUE(status.has_value()) << "the traced collector did not end";
  const std::string err = testing::ReadFileOrEmpty(dir.Join("err.txt"));
  if (*status != 0 && err.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "strace may not trace here (ptrace restricted): " << err;
  }
  ASSERT_EQ(*status, 0) << err;
  const std::string trace = testing::ReadFileOrEmpty(trace_path);

  const Opened file = openOf(trace, events, "O_APPEND");
  ASSERT_NE(file.fd, "") << "no open of the event file in the trace";
  const std::string calls = callsOn(file.trace_after, file.fd);
  // Each poll: its lines, then one flush of the data; nothing after the last.
  const std::string content = testing::ReadFileOrEmpty(events);
  const auto lines = std::count(content.begin(), content.end(), '\n');
  ASSERT_GE(lines, kPolls * kEventsPerPoll);
  ASSERT_EQ(lines % kEventsPerPoll, 0);
  std::string expected;
  for (int poll = 0; poll < lines / kEventsPerPoll; ++poll)
    expected += std::string(kEventsPerPoll, 'w') + "s";
  EXPECT_EQ(calls, expected);

  // The new file's directory entry was flushed too.
  const Opened data_dir = openOf(file.trace_after, platform::DirName(events), "O_DIRECTORY");
  ASSERT_NE(data_dir.fd, "") << "no open of the data directory in the trace";
  EXPECT_EQ(callsOn(data_dir.trace_after, data_dir.fd).substr(0, 1), "f");
#endif
}

}  // namespace
}  // namespace linetally::collector
