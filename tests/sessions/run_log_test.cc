#include "internal/sessions/run_log.h"

#include <gtest/gtest.h>

#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace linetally::sessions {
namespace {

using testing::TempDir;

Time at(int64_t seconds) { return Time{seconds, 0}; }

// The starts of a log written by NoteRunStart/NoteRunStop, and whether the
// run before each one ended in order.
TEST(RunLogTest, StartsAfterAStopAndAfterAKillAreTold) {
  TempDir dir;
  ASSERT_TRUE(NoteRunStart(dir.path(), at(100)));
  ASSERT_TRUE(NoteRunStop(dir.path(), at(200)));
  ASSERT_TRUE(NoteRunStart(dir.path(), at(300)));
  // killed: no stop
  ASSERT_TRUE(NoteRunStart(dir.path(), at(400)));
  ASSERT_TRUE(NoteRunStop(dir.path(), at(500)));

  Result<RunStarts> all = RunStartsBetween(dir.path(), at(0), at(1000));
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_TRUE(all->first_line);
  EXPECT_EQ(all->first_line->seconds, 100);
  ASSERT_EQ(all->starts.size(), 3u);
  EXPECT_EQ(all->starts[0].at.seconds, 100);
  EXPECT_TRUE(all->starts[0].after_ordered_stop);  // the first run follows none
  EXPECT_EQ(all->starts[1].at.seconds, 300);
  EXPECT_TRUE(all->starts[1].after_ordered_stop);
  EXPECT_EQ(all->starts[2].at.seconds, 400);
  EXPECT_FALSE(all->starts[2].after_ordered_stop);

  // The window's ends are both inside it; what lies before still tells
  // whether the run before a start ended in order.
  struct Case {
    int64_t from, to;
    std::vector<int64_t> starts;
  };
  for (const Case& c :
       {Case{300, 400, {300, 400}}, Case{301, 399, {}}, Case{350, 1000, {400}}, Case{0, 99, {}}}) {
    Result<RunStarts> window = RunStartsBetween(dir.path(), at(c.from), at(c.to));
    ASSERT_TRUE(window);
    std::vector<int64_t> got;
    for (const RunStart& s : window->starts) got.push_back(s.at.seconds);
    EXPECT_EQ(got, c.starts) << c.from << ".." << c.to;
    EXPECT_EQ(window->first_line->seconds, 100);
  }
}

TEST(RunLogTest, AMissingLogHasNoStartsAndUnreadableLinesArePassedOver) {
  TempDir dir;
  Result<RunStarts> none = RunStartsBetween(dir.path(), at(0), at(1000));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first_line);
  EXPECT_TRUE(none->starts.empty());

  // A half line left by a power cut, and a line with a time that is not one.
  testing::WriteFileOrDie(dir.Join(kRunLogName),
                          "{\"run\":\"start\",\"time\":\"1970-01-01T00:01:40Z\"}\n"
                          "{\"run\":\"st\n"
                          "{\"run\":\"stop\",\"time\":\"yesterday\"}\n"
                          "{\"run\":\"start\",\"time\":\"1970-01-01T00:05:00Z\"}\n");
  Result<RunStarts> runs = RunStartsBetween(dir.path(), at(0), at(1000));
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->starts.size(), 2u);
  // The unreadable stop does not count as one.
  EXPECT_FALSE(runs->starts[1].after_ordered_stop);
}

// The log is read in pieces: lines that straddle two pieces are read whole,
// a line too long to be the program's is passed over without being held
// (and does not swallow the line after it), and a log with more starts than
// are kept counts the rest.
TEST(RunLogTest, ReadInPiecesWithoutHoldingTheFile) {
  TempDir dir;
  auto start_line = [](int64_t seconds, const char* kind = "start") {
    return std::string("{\"run\":\"") + kind + "\",\"time\":\"" +
           FormatRFC3339Nano(Time{seconds, 0, 0}) + "\"}\n";
  };
  std::string log;
  // Padding lines (unreadable, passed over) put the starts across pieces.
  int64_t second = 0;
  while (log.size() < 3 * kRunLogPieceBytes) {
    log += start_line(++second);
    log += std::string(37, 'x') + "\n";
  }
  const size_t readable = static_cast<size_t>(second);
  // A damaged stretch: one line of several pieces with no line end, then a
  // stop and a start the program wrote after it.
  log += "{\"run\":\"stop\",\"time\":\"" + std::string(2 * kRunLogPieceBytes + 7, '9');
  log += "\n" + start_line(second + 1, "stop") + start_line(second + 2);
  testing::WriteFileOrDie(dir.Join(kRunLogName), log);

  Result<RunStarts> runs = RunStartsBetween(dir.path(), Time{0, 0, 0}, Time{second + 10, 0, 0});
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->starts.size() + runs->not_kept, readable + 1);
  ASSERT_EQ(runs->starts.size(), std::min(readable + 1, kMaxRunStartsKept));
  for (size_t i = 0; i < readable; ++i) {
    ASSERT_EQ(runs->starts[i].at.seconds, static_cast<int64_t>(i + 1)) << i;
  }
  // The stop after the damaged line was read: the last start followed it.
  EXPECT_EQ(runs->starts.back().at.seconds, second + 2);
  EXPECT_TRUE(runs->starts.back().after_ordered_stop);
  EXPECT_FALSE(runs->starts[readable - 1].after_ordered_stop);

  // More starts than are kept: the oldest are kept, the rest counted.
  std::string many;
  const size_t total = kMaxRunStartsKept + 3;
  for (size_t i = 1; i <= total; ++i) many += start_line(static_cast<int64_t>(i));
  testing::WriteFileOrDie(dir.Join(kRunLogName), many);
  runs = RunStartsBetween(dir.path(), Time{0, 0, 0}, Time{static_cast<int64_t>(total), 0, 0});
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->starts.size(), kMaxRunStartsKept);
  EXPECT_EQ(runs->not_kept, 3u);
  EXPECT_EQ(runs->starts.back().at.seconds, static_cast<int64_t>(kMaxRunStartsKept));
}

}  // namespace
}  // namespace linetally::sessions
