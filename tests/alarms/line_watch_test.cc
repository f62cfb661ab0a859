/*
 * Drives LineWatch with hand-built device answers, session reports and check schedules, then reads
 * back which alarms its AlarmBook holds. Each test feeds observations through LineWatch, which
 * raises alarms in the book it was given. A FakeClock stands in for time, so cleared and delayed
 * alarms show only after a test advances it and calls Tick. The watch remembers things between
 * polls, such as the last nominal or reject count, so cases that must not share that memory build
 * their own clock, book and watch.
 */
#include "internal/alarms/line_watch.h"

#include <gtest/gtest.h>

#include "tests/common/fake_clock.h"

namespace linetally::alarms {
namespace {

using namespace std::chrono_literals;

// A successful device answer carrying one command's fields, the shape LineWatch reads from each
// poll.
storage::Event answer(std::string command, storage::EventData data) {
  storage::Event e;
  e.Command = std::move(command);
  e.Success = true;
  e.Data = std::move(data);
  return e;
}

class LineWatchTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, clock_ then book_ then watch_, so each pointer handed
  // on here already points at a built object.
  LineWatchTest() : book_(&clock_, rules()), watch_(&book_) {}

  // Defaults plus the two reject-rate rules switched on, so the reject cases below can raise them
  // whatever the defaults hold.
  static AlarmRules rules() {
    AlarmRules rules = DefaultRules();
    rules[AlarmKind::kRejectsPer1000Over].enabled = true;
    rules[AlarmKind::kRejectsPerPollOver].enabled = true;
    return rules;
  }

  // Codes of the active alarms in the order Active() gives them; the expected lists below depend
  // on that order.
  std::vector<std::string> activeRules() const {
    std::vector<std::string> out;
    for (const Alarm& a : book_.Active()) out.emplace_back(SpecOf(a.kind).code);
    return out;
  }

  testing::FakeClock clock_;
  AlarmBook book_;
  LineWatch watch_;
};

// Leading zeros, surrounding spaces and a plus sign are accepted; empty text, trailing letters and
// "nan" give no number.
TEST(DeviceNumberTest, ReadsDeviceTexts) {
  EXPECT_EQ(DeviceNumber("0501.20"), 501.2);
  EXPECT_EQ(DeviceNumber(" +3 "), 3);
  EXPECT_EQ(DeviceNumber("-0.5"), -0.5);
  EXPECT_FALSE(DeviceNumber(""));
  EXPECT_FALSE(DeviceNumber("12g"));
  EXPECT_FALSE(DeviceNumber("nan"));
}

TEST_F(LineWatchTest, CheckweigherFiguresAgainstTheirLimits) {
  struct Case {
    const char* name;
    storage::EventData stats;
    std::vector<std::string> active;
  };
  // The nominal "0500.00" reads as 500. A mean of 500.0 or a T1T2 of exactly 2.5 raises nothing,
  // while 499.9 and 2.6 do. Both reject cases total 1000 packs: 10 rejected stays quiet and 21
  // rejected raises.
  const Case cases[] = {
      {"all in limits",
       {{"mean_weight", "500.4"},
        {"t1t2_percent", "1.0"},
        {"packs_accepted", "990"},
        {"packs_rejected_total", "10"}},
       {}},
      {"mean under nominal",
       {{"mean_weight", "499.9"},
        {"t1t2_percent", "1.0"},
        {"packs_accepted", "990"},
        {"packs_rejected_total", "10"}},
       {"weight_under_nominal"}},
      {"T1T2 over 2.5 %",
       {{"mean_weight", "500.0"},
        {"t1t2_percent", "2.6"},
        {"packs_accepted", "990"},
        {"packs_rejected_total", "10"}},
       {"t1t2_over"}},
      {"21 rejects per 1000",
       {{"mean_weight", "500.0"},
        {"t1t2_percent", "2.5"},
        {"packs_accepted", "979"},
        {"packs_rejected_total", "21"}},
       {"rejects_per_1000_over"}},
  };
  // A fresh clock, book and watch for each case, so no nominal, count or alarm carries over from
  // the case before.
  for (const Case& c : cases) {
    testing::FakeClock clock;
    AlarmBook book(&clock, rules());
    LineWatch watch(&book);
    watch.ObservePoll("cw3", {answer("product_settings", {{"nominal", "0500.00"}}),
                              answer("current_stats", c.stats)});
    std::vector<std::string> active;
    for (const Alarm& a : book.Active()) active.emplace_back(SpecOf(a.kind).code);
    EXPECT_EQ(active, c.active) << c.name;
  }
}

// The collector records a checkweigher's answers in command-name order:
// "current_stats" before "product_settings". The mean weight is judged
// against its own poll's nominal all the same: on a session's first poll,
// and on the first poll after a change to a lighter product (no alarm for
// the old product's nominal), in one look or two.
TEST(LineWatchPollTest, TheMeanWeightIsJudgedAgainstItsOwnPollsNominal) {
  auto poll = [](const char* mean, const char* nominal) {
    return std::vector<storage::Event>{answer("current_stats", {{"mean_weight", mean}}),
                                       answer("machine", {{"lane", "1"}}),
                                       answer("product_settings", {{"nominal", nominal}})};
  };
  auto joined = [](std::vector<storage::Event> a, const std::vector<storage::Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A failed poll's entry: an error event with the connection error text and no data.
  storage::Event failed;
  failed.Command = "error";
  failed.Error = "[connection_refused] refused";
  struct Case {
    const char* name;
    std::vector<std::vector<storage::Event>> looks;
    bool under;
  };
  // In the lighter-product cases a mean of 500.1 would be under the old 1000.0 nominal, so no
  // alarm shows it is judged against 500.0. In the last case 499.0 is under 500.0, and the failed
  // entry between the polls does not stop the alarm.
  const Case cases[] = {
      {"a session's first poll, under", {poll("0490.0", "0500.0")}, true},
      {"a session's first poll, in limits", {poll("0500.5", "0500.0")}, false},
      {"to a lighter product, two looks",
       {poll("1000.2", "1000.0"), poll("0500.1", "0500.0")},
       false},
      {"to a lighter product, one look",
       {joined(poll("1000.2", "1000.0"), poll("0500.1", "0500.0"))},
       false},
      {"a failed poll between two",
       {joined(joined(poll("1000.2", "1000.0"), {failed}), poll("0499.0", "0500.0"))},
       true},
  };
  for (const Case& c : cases) {
    testing::FakeClock clock;
    AlarmBook book(&clock, DefaultRules());
    LineWatch watch(&book);
    // Each look is one ObservePoll call; a joined look feeds both polls' events to a single call.
    for (const std::vector<storage::Event>& look : c.looks) watch.ObservePoll("cw3", look);
    EXPECT_EQ(book.ActiveCount(), c.under ? 1 : 0) << c.name;
  }
}

TEST_F(LineWatchTest, ANewSessionDoesNotInheritTheLastOnesNominal) {
  watch_.ObservePoll("cw3", {answer("product_settings", {{"nominal", "1000.0"}})});
  // Reset ends the session; without it 500.0 would be judged against the 1000.0 nominal and fall
  // under it.
  watch_.Reset();
  watch_.ObservePoll("cw3", {answer("current_stats", {{"mean_weight", "500.0"}})});
  EXPECT_TRUE(activeRules().empty()) << "judged against the last session's nominal";
}

TEST_F(LineWatchTest, MeanWeightWithoutANominalJudgesNothing) {
  // No product_settings answer has been seen, so even a mean of 1.0 has nothing to be under.
  watch_.ObservePoll("cw3", {answer("current_stats", {{"mean_weight", "1.0"}})});
  EXPECT_TRUE(activeRules().empty());
}

TEST_F(LineWatchTest, MetalDetectorRejectsPerPollAndSignalShare) {
  auto general = [](const char* rejects, const char* signal) {
    return answer("general",
                  {{"reject_count", rejects}, {"current_resultant", signal}, {"threshold", "100"}});
  };
  watch_.ObservePoll("iq4", {general("100", "50")});
  EXPECT_TRUE(activeRules().empty()) << "the first poll has no previous count";
  // 105 - 100 = 5 rejects this poll, and a signal of 80 against threshold 100 is 80 %.
  watch_.ObservePoll("iq4", {general("105", "80")});
  EXPECT_TRUE(activeRules().empty()) << "5 rejects and 80 % are at the limits, not over";
  // 111 - 105 = 6 rejects and 81 % both go over, so two alarms are raised.
  watch_.ObservePoll("iq4", {general("111", "81")});
  EXPECT_EQ(activeRules(),
            (std::vector<std::string>{"signal_over_threshold", "rejects_per_poll_over"}));

  // A counter reset is no count of rejects; the next poll counts from it.
  watch_.ObservePoll("iq4", {general("0", "10")});
  // 3 - 0 = 3 rejects, under the limit.
  watch_.ObservePoll("iq4", {general("3", "10")});
  // With neither condition seen since, advancing by kClearAfter and ticking ends both alarms.
  clock_.Advance(kClearAfter);
  book_.Tick();
  EXPECT_TRUE(activeRules().empty());
  // 9 - 3 = 6 rejects raises the per-poll alarm again; a 10 % signal stays quiet.
  watch_.ObservePoll("iq4", {general("9", "10")});
  EXPECT_EQ(activeRules(), std::vector<std::string>{"rejects_per_poll_over"});
}

TEST_F(LineWatchTest, DeviceStatusRaisesOfflineAndNoData) {
  collector::DeviceStatusReport report;
  report.state = collector::DeviceState::kNotAnswering;
  report.since = clock_.WallNow();
  report.error = "connection refused";
  // A second report of the same outage 30 s later shows device_offline, and the alarm's text
  // carries the report's error.
  watch_.ObserveDevice(report);
  clock_.Advance(30s);
  watch_.ObserveDevice(report);
  EXPECT_EQ(activeRules(), std::vector<std::string>{"device_offline"});
  EXPECT_NE(book_.Active().front().text.find("connection refused"), std::string::npos);

  // No session open: nothing is watched, and the alarm ends.
  watch_.ObserveDevice(std::nullopt);
  clock_.Advance(kClearAfter);
  book_.Tick();
  EXPECT_TRUE(activeRules().empty());

  // Clearing the report drops the old since and error. The no-data report is observed once, and
  // the alarm then comes from Tick alone: quiet at 59 s, raised at 60 s.
  report = {};
  report.state = collector::DeviceState::kNoData;
  watch_.ObserveDevice(report);
  clock_.Advance(59s);
  book_.Tick();
  EXPECT_TRUE(activeRules().empty());
  clock_.Advance(1s);
  book_.Tick();
  EXPECT_EQ(activeRules(), std::vector<std::string>{"no_data"});
}

TEST_F(LineWatchTest, ChecksOverdueAndFailed) {
  clock_.Advance(1h);
  verification::ScheduleState schedule;
  schedule.due_at = clock_.WallNow();
  schedule.due_at.seconds -= 14 * 60;  // due 14 minutes ago; the rule waits 15
  schedule.overdue = verification::Overdue::kAmber;
  verification::Hold hold;
  hold.failed_at = clock_.WallNow();
  hold.message = "Hold product since 14:00";
  schedule.hold = hold;
  // A hold raises check_failed at once with the hold's message as its text, while the overdue rule
  // is still waiting.
  watch_.ObserveChecks(schedule);
  EXPECT_EQ(activeRules(), std::vector<std::string>{"check_failed"});
  EXPECT_EQ(book_.Active().front().text, "Hold product since 14:00");
  // One more minute makes the check 15 minutes overdue, so check_overdue joins and is listed
  // before check_failed.
  clock_.Advance(1min);
  watch_.ObserveChecks(schedule);
  EXPECT_EQ(activeRules(), (std::vector<std::string>{"check_overdue", "check_failed"}));

  // With no schedule both alarms clear once kClearAfter passes and Tick runs.
  watch_.ObserveChecks(std::nullopt);
  clock_.Advance(kClearAfter);
  book_.Tick();
  EXPECT_TRUE(activeRules().empty());
}

}  // namespace
}  // namespace linetally::alarms
