// The schedule and the hold worked out from a session's records on given
// times: due at start, one interval after each check, amber then red when
// overdue, a hold from a failure until a pass, counted by the device.

#include "internal/verification/schedule.h"

#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "tests/common/platform_testing.h"

namespace linetally::verification {
namespace {

constexpr int64_t kStart = 1782327440;  // 2026-06-24T18:57:20Z

Time At(int64_t minutes) { return Time{kStart + minutes * 60, 0, 0}; }

CheckRecord Check(int64_t seq, int64_t minute, bool passed, const char* accepted) {
  CheckRecord r;
  r.seq = seq;
  r.time = At(minute);
  r.passed = passed;
  r.device = DeviceReading{At(minute), accepted, "3", "", "", ""};
  return r;
}

CheckRecord Interval(int64_t seq, int64_t minute, int64_t minutes) {
  CheckRecord r;
  r.seq = seq;
  r.kind = RecordKind::kInterval;
  r.time = At(minute);
  r.interval_minutes = minutes;
  return r;
}

CheckRecord Correction(int64_t seq, int64_t minute, int64_t corrects, bool passed) {
  CheckRecord r = Check(seq, minute, passed, "");
  r.device.reset();
  r.corrects = corrects;
  r.reason = "wrong box";
  return r;
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::SetTimeZone("UTC0")); }
  void TearDown() override { (void)platform::SetTimeZone(std::nullopt); }
};

TEST_F(ScheduleTest, DueTimeAndOverdueState) {
  struct Case {
    const char* what;
    std::vector<CheckRecord> records;
    int64_t now;  // minutes after the start
    Time due;
    Overdue overdue;
  };
  const Case cases[] = {
      {"due at session start", {}, 0, At(0), Overdue::kAmber},
      {"red a quarter hour after", {}, 15, At(0), Overdue::kRed},
      {"one interval after the check", {Check(1, 5, true, "10")}, 30, At(65), Overdue::kNo},
      {"amber when due", {Check(1, 5, true, "10")}, 65, At(65), Overdue::kAmber},
      {"still amber", {Check(1, 5, true, "10")}, 79, At(65), Overdue::kAmber},
      {"red", {Check(1, 5, true, "10")}, 80, At(65), Overdue::kRed},
      {"a failed check counts as done", {Check(1, 5, false, "10")}, 30, At(65), Overdue::kNo},
      {"interval changed", {Interval(1, 1, 30), Check(2, 5, true, "10")}, 30, At(35), Overdue::kNo},
      {"a correction does not move the due time",
       {Check(1, 5, false, "10"), Correction(2, 50, 1, true)}, 60, At(65), Overdue::kNo},
  };
  for (const Case& c : cases) {
    ScheduleState s = ComputeSchedule(c.records, At(0), At(c.now));
    EXPECT_EQ(s.due_at, c.due) << c.what;
    EXPECT_EQ(s.overdue, c.overdue) << c.what;
  }
}

TEST_F(ScheduleTest, HoldFromAFailureUntilAPass) {
  struct Case {
    const char* what;
    std::vector<CheckRecord> records;
    const char* message;  // nullptr: no hold
  };
  const Case cases[] = {
      {"all passed", {Check(1, 5, true, "100"), Check(2, 65, true, "900")}, nullptr},
      {"failed after a pass",
       {Check(1, 5, true, "100"), Check(2, 65, false, "250")},
       "Hold product since the last passed check at 19:02 (150 packs by the device's count)"},
      {"the first failure counts",
       {Check(1, 5, true, "100"), Check(2, 65, false, "250"), Check(3, 70, false, "260")},
       "Hold product since the last passed check at 19:02 (150 packs by the device's count)"},
      {"passed again", {Check(1, 5, true, "100"), Check(2, 65, false, "250"), Check(3, 70, true, "260")}, nullptr},
      {"failure corrected", {Check(1, 5, true, "100"), Check(2, 65, false, "250"), Correction(3, 66, 2, true)},
       nullptr},
      {"a pass corrected to a failure",
       {Check(1, 5, true, "100"), Check(2, 65, true, "250"), Correction(3, 66, 2, false)},
       "Hold product since the last passed check at 19:02 (150 packs by the device's count)"},
      {"no pass before", {Check(1, 5, false, "100")},
       "Hold product since the session start at 18:57 (pack count not known from the device)"},
      {"counter reset in between", {Check(1, 5, true, "100"), Check(2, 65, false, "20")},
       "Hold product since the last passed check at 19:02 (pack count not known from the device)"},
      {"one pack", {Check(1, 5, true, "0100"), Check(2, 65, false, " 101")},
       "Hold product since the last passed check at 19:02 (1 pack by the device's count)"},
  };
  for (const Case& c : cases) {
    ScheduleState s = ComputeSchedule(c.records, At(0), At(80));
    if (!c.message) {
      EXPECT_FALSE(s.hold) << c.what;
      continue;
    }
    ASSERT_TRUE(s.hold) << c.what;
    EXPECT_EQ(s.hold->message, c.message) << c.what;
  }
}

// Every hold window of a session, by the checks' numbers: the passed check
// it runs from (0: the session start), the failure, the passed check that
// ends it (0: still on hold).
TEST_F(ScheduleTest, HoldWindowsFromEachFailureToTheNextPass) {
  struct Window {
    int64_t from, failure, until;
    bool operator==(const Window&) const = default;
  };
  struct Case {
    const char* what;
    std::vector<CheckRecord> records;
    std::vector<Window> windows;
  };
  const Case cases[] = {
      {"none", {Check(1, 5, true, "1"), Check(2, 65, true, "2")}, {}},
      {"from the start, still on hold",
       {Check(1, 5, false, "1"), Check(2, 65, false, "2")},
       {{0, 1, 0}}},
      {"two windows",
       {Check(1, 5, true, "1"), Check(2, 65, false, "2"), Check(3, 70, true, "3"),
        Check(4, 130, false, "4"), Check(5, 135, false, "5")},
       {{1, 2, 3}, {3, 4, 0}}},
      {"a corrected failure holds nothing",
       {Check(1, 5, true, "1"), Check(2, 65, false, "2"), Correction(3, 66, 2, true),
        Check(4, 125, true, "4")},
       {}},
      {"a pass corrected to a failure opens one",
       {Check(1, 5, true, "1"), Check(2, 65, true, "2"), Correction(3, 66, 2, false),
        Check(4, 125, true, "4")},
       {{1, 2, 4}}},
  };
  for (const Case& c : cases) {
    std::vector<EffectiveCheck> checks = EffectiveChecks(c.records);
    std::vector<Window> got;
    for (const HoldWindow& w : HoldWindows(checks)) {
      got.push_back(Window{w.passed_before ? w.passed_before->check->seq : 0, w.failure->check->seq,
                           w.released_by ? w.released_by->check->seq : 0});
    }
    EXPECT_EQ(got, c.windows) << c.what;
  }
}

}  // namespace
}  // namespace linetally::verification
