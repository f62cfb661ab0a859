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

// Turns a minute offset from the session start into a Time, so the case tables below can speak in
// whole minutes.
Time at(int64_t minutes) { return Time{kStart + minutes * 60, 0, 0}; }

// A check record whose device reading is taken at the check's own time; only the accept count
// varies between cases, and the reject count is fixed at "3".
CheckRecord check(int64_t seq, int64_t minute, bool passed, const char* accepted) {
  CheckRecord r;
  r.seq = seq;
  r.time = at(minute);
  r.passed = passed;
  r.device = DeviceReading{at(minute), accepted, "3", "", "", ""};
  return r;
}

CheckRecord interval(int64_t seq, int64_t minute, int64_t minutes) {
  CheckRecord r;
  r.seq = seq;
  r.kind = RecordKind::kInterval;
  r.time = at(minute);
  r.interval_minutes = minutes;
  return r;
}

// A correction carries no device reading and points through corrects at the seq of the record it
// overrides, so its passed flag replaces that record's result.
CheckRecord correction(int64_t seq, int64_t minute, int64_t corrects, bool passed) {
  CheckRecord r = check(seq, minute, passed, "");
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

// With no interval record, the cases show the due time falling 60 minutes after the last check (a
// check at minute 5 is due at 65), amber from that minute through 79, and red from minute 80,
// fifteen minutes after it was due.
TEST_F(ScheduleTest, DueTimeAndOverdueState) {
  struct Case {
    const char* what;
    std::vector<CheckRecord> records;
    int64_t now;  // minutes after the start
    Time due;
    Overdue overdue;
  };
  const Case cases[] = {
      {"due at session start", {}, 0, at(0), Overdue::kAmber},
      {"red a quarter hour after", {}, 15, at(0), Overdue::kRed},
      {"one interval after the check", {check(1, 5, true, "10")}, 30, at(65), Overdue::kNo},
      {"amber when due", {check(1, 5, true, "10")}, 65, at(65), Overdue::kAmber},
      {"still amber", {check(1, 5, true, "10")}, 79, at(65), Overdue::kAmber},
      {"red", {check(1, 5, true, "10")}, 80, at(65), Overdue::kRed},
      {"a failed check counts as done", {check(1, 5, false, "10")}, 30, at(65), Overdue::kNo},
      {"interval changed", {interval(1, 1, 30), check(2, 5, true, "10")}, 30, at(35), Overdue::kNo},
      {"a correction does not move the due time",
       {check(1, 5, false, "10"), correction(2, 50, 1, true)},
       60,
       at(65),
       Overdue::kNo},
  };
  // Every case starts its session at minute 0 and is judged at its own now.
  for (const Case& c : cases) {
    ScheduleState s = ComputeSchedule(c.records, at(0), at(c.now));
    EXPECT_EQ(s.due_at, c.due) << c.what;
    EXPECT_EQ(s.overdue, c.overdue) << c.what;
  }
}

// Each message counts the packs as the difference of the device's accept counts, so a pass at 100
// and a failure at 250 give 150 packs.
TEST_F(ScheduleTest, HoldFromAFailureUntilAPass) {
  struct Case {
    const char* what;
    std::vector<CheckRecord> records;
    const char* message;  // nullptr: no hold
  };
  // The "counter reset in between" case has a failure count of 20 below the passed count of 100,
  // so no pack count is given. The "one pack" case has counts "0100" and " 101", which still read
  // as 100 and 101, and the message then uses the singular "pack".
  const Case cases[] = {
      {"all passed", {check(1, 5, true, "100"), check(2, 65, true, "900")}, nullptr},
      {"failed after a pass",
       {check(1, 5, true, "100"), check(2, 65, false, "250")},
       "Hold product since the last passed check at 19:02 (150 packs by the device's count)"},
      {"the first failure counts",
       {check(1, 5, true, "100"), check(2, 65, false, "250"), check(3, 70, false, "260")},
       "Hold product since the last passed check at 19:02 (150 packs by the device's count)"},
      {"passed again",
       {check(1, 5, true, "100"), check(2, 65, false, "250"), check(3, 70, true, "260")},
       nullptr},
      {"failure corrected",
       {check(1, 5, true, "100"), check(2, 65, false, "250"), correction(3, 66, 2, true)},
       nullptr},
      {"a pass corrected to a failure",
       {check(1, 5, true, "100"), check(2, 65, true, "250"), correction(3, 66, 2, false)},
       "Hold product since the last passed check at 19:02 (150 packs by the device's count)"},
      {"no pass before",
       {check(1, 5, false, "100")},
       "Hold product since the session start at 18:57 (pack count not known from the device)"},
      {"counter reset in between",
       {check(1, 5, true, "100"), check(2, 65, false, "20")},
       "Hold product since the last passed check at 19:02 (pack count not known from the device)"},
      {"one pack",
       {check(1, 5, true, "0100"), check(2, 65, false, " 101")},
       "Hold product since the last passed check at 19:02 (1 pack by the device's count)"},
  };
  // All cases are judged at minute 80, after the last check of every case, so only the records
  // decide whether a hold is still open.
  for (const Case& c : cases) {
    ScheduleState s = ComputeSchedule(c.records, at(0), at(80));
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
  // A window as three seqs, compared as a whole so that a whole case's list of windows is checked
  // in one comparison.
  struct Window {
    int64_t from, failure, until;
    bool operator==(const Window&) const = default;
  };
  struct Case {
    const char* what;
    std::vector<CheckRecord> records;
    std::vector<Window> windows;
  };
  // In "two windows" the failure at check 5 opens no window of its own, because check 4 has
  // already put the product on hold and nothing has released it.
  const Case cases[] = {
      {"none", {check(1, 5, true, "1"), check(2, 65, true, "2")}, {}},
      {"from the start, still on hold",
       {check(1, 5, false, "1"), check(2, 65, false, "2")},
       {{0, 1, 0}}},
      {"two windows",
       {check(1, 5, true, "1"), check(2, 65, false, "2"), check(3, 70, true, "3"),
        check(4, 130, false, "4"), check(5, 135, false, "5")},
       {{1, 2, 3}, {3, 4, 0}}},
      {"a corrected failure holds nothing",
       {check(1, 5, true, "1"), check(2, 65, false, "2"), correction(3, 66, 2, true),
        check(4, 125, true, "4")},
       {}},
      {"a pass corrected to a failure opens one",
       {check(1, 5, true, "1"), check(2, 65, true, "2"), correction(3, 66, 2, false),
        check(4, 125, true, "4")},
       {{1, 2, 4}}},
  };
  for (const Case& c : cases) {
    // HoldWindows works on the effective checks, after corrections are applied, and not on the raw
    // records, which is why a corrected failure yields no window.
    std::vector<EffectiveCheck> checks = EffectiveChecks(c.records);
    std::vector<Window> got;
    for (const HoldWindow& w : HoldWindows(checks)) {
      // A missing passed_before or released_by is written as 0, matching the table's convention,
      // since every real seq starts at 1.
      got.push_back(Window{w.passed_before ? w.passed_before->check->seq : 0, w.failure->check->seq,
                           w.released_by ? w.released_by->check->seq : 0});
    }
    EXPECT_EQ(got, c.windows) << c.what;
  }
}

}  // namespace
}  // namespace linetally::verification
