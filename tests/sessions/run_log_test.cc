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

}  // namespace
}  // namespace linetally::sessions
