/*
 * Tests AlarmBook against a FakeClock. A condition reported through Observe becomes an alarm only
 * after its rule's delay, and ends only after kClearAfter without the condition. Tick drives the
 * transitions that time alone brings about. The fixture records each listener call as a
 * Transition, so tests can check starts and ends in order. Further cases cover acknowledgement,
 * rule changes, NextDue, the bounded list, sessions and restoring alarms read back after a
 * restart.
 */
#include "internal/alarms/alarm_book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/common/fake_clock.h"

namespace linetally::alarms {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// One listener call: the alarm's id, its rule, and whether it started (true) or ended.
struct Transition {
  int64_t id;
  AlarmKind kind;
  bool started;
};

class AlarmBookTest : public ::testing::Test {
 protected:
  AlarmBookTest() : book_(&clock_, DefaultRules()) {
    // The listener is set in the constructor, so every transition of every test is captured.
    book_.SetListener(
        [this](const Alarm& a, bool started) { seen_.push_back({a.id, a.kind, started}); });
  }

  // Observes `kind` holding once a second for `span`.
  void holdFor(AlarmKind kind, std::chrono::seconds span, std::optional<Time> since = {}) {
    // Observes at 0, 1, …, span seconds: span+1 observations, with the clock ending span after the
    // first. For example, 29 s puts the last observation one second short of the 30 s offline
    // delay.
    for (auto t = 0s; t < span; t += 1s) {
      book_.Observe(kind, true, "seen", since);
      clock_.Advance(1s);
    }
    book_.Observe(kind, true, "seen", since);
  }

  FakeClock clock_;
  AlarmBook book_;
  std::vector<Transition> seen_;
};

TEST_F(AlarmBookTest, OfflineRaisedOnlyAfterItsDelayThenClearedAfterTheClearSpan) {
  holdFor(AlarmKind::kDeviceOffline, 29s);
  EXPECT_EQ(book_.ActiveCount(), 0) << "raised before the 30 s delay";
  clock_.Advance(1s);
  // The delay is reached by time alone, so only Tick can raise the alarm here. Its started time is
  // the wall time of that Tick.
  book_.Tick();
  ASSERT_EQ(book_.ActiveCount(), 1);
  const Alarm started = book_.Active().front();
  EXPECT_EQ(started.kind, AlarmKind::kDeviceOffline);
  EXPECT_EQ(started.started, clock_.WallNow());
  EXPECT_EQ(started.text, "seen");

  // Observing false starts the clear span. The alarm stays active until a full kClearAfter has
  // passed without the condition.
  book_.Observe(AlarmKind::kDeviceOffline, false);
  clock_.Advance(kClearAfter - 1s);
  book_.Tick();
  EXPECT_EQ(book_.ActiveCount(), 1) << "ended before the clear span";
  clock_.Advance(1s);
  book_.Tick();
  EXPECT_EQ(book_.ActiveCount(), 0);
  ASSERT_EQ(book_.All().size(), 1u);
  EXPECT_EQ(book_.All().front().ended, clock_.WallNow());
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_TRUE(seen_[0].started);
  EXPECT_FALSE(seen_[1].started);
  // The start and the end are reported for the same id, showing one alarm.
  EXPECT_EQ(seen_[0].id, seen_[1].id);
}

TEST_F(AlarmBookTest, DelayCountsFromTheSourcesSince) {
  // The device has not answered for 25 s when the book first hears of it.
  clock_.Advance(60s);
  Time since = clock_.WallNow();
  since.seconds -= 25;
  book_.Observe(AlarmKind::kDeviceOffline, true, "silent", since);
  EXPECT_EQ(book_.ActiveCount(), 0);
  clock_.Advance(5s);
  book_.Tick();
  EXPECT_EQ(book_.ActiveCount(), 1);
}

TEST_F(AlarmBookTest, SinceBeforeTheBookStartedCountsFromItsStart) {
  Time long_ago = clock_.WallNow();
  long_ago.seconds -= 3600;
  // A `since` one hour before the book existed counts from the book's start. The 60 s no-data
  // delay therefore runs from construction rather than being over at once.
  book_.Observe(AlarmKind::kNoData, true, "no poll result", long_ago);
  EXPECT_EQ(book_.ActiveCount(), 0) << "a restart raised at once what the first poll may clear";
  clock_.Advance(60s);
  book_.Tick();
  EXPECT_EQ(book_.ActiveCount(), 1);
}

TEST_F(AlarmBookTest, ShortConditionsAndHoveringFiguresDoNotFlipFlop) {
  // Offline for less than its delay, again and again: nothing.
  for (int i = 0; i < 5; ++i) {
    // Each round holds offline for 20 s, under the 30 s delay, then lets it go for 10 s. The delay
    // restarts each time and never completes.
    holdFor(AlarmKind::kDeviceOffline, 20s);
    book_.Observe(AlarmKind::kDeviceOffline, false);
    clock_.Advance(10s);
    book_.Tick();
  }
  EXPECT_TRUE(seen_.empty());

  // A figure at its limit, over and under poll by poll: one alarm.
  for (int poll = 0; poll < 12; ++poll) {
    // T1T2Over raises on its first true. The 10 s gaps are shorter than the clear span, so the
    // alarm never ends and never starts again, giving one transition.
    book_.Observe(AlarmKind::kT1T2Over, poll % 2 == 0, "T1T2");
    clock_.Advance(10s);
    book_.Tick();
  }
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(book_.ActiveCount(), 1);
}

TEST_F(AlarmBookTest, ConditionBackWithinTheClearSpanKeepsTheSameAlarm) {
  book_.Observe(AlarmKind::kCheckFailed, true, "hold");
  ASSERT_EQ(book_.ActiveCount(), 1);
  book_.Observe(AlarmKind::kCheckFailed, false);
  clock_.Advance(10s);
  // The condition returns before the clear span runs out, so the running alarm carries on and no
  // second record appears.
  book_.Observe(AlarmKind::kCheckFailed, true, "hold again");
  clock_.Advance(kClearAfter);
  book_.Tick();
  EXPECT_EQ(book_.ActiveCount(), 1);
  EXPECT_EQ(book_.All().size(), 1u);
}

TEST_F(AlarmBookTest, AcknowledgedWithWhoAndWhenOnce) {
  book_.Observe(AlarmKind::kCheckFailed, true, "hold");
  const int64_t id = book_.Active().front().id;
  clock_.Advance(7s);
  // Acknowledge returns the updated alarm, stamped with the name and the current wall time.
  auto acked = book_.Acknowledge(id, "Ann");
  ASSERT_TRUE(acked.has_value());
  EXPECT_EQ(acked->acknowledged_by, "Ann");
  EXPECT_EQ(acked->acknowledged_at, clock_.WallNow());
  EXPECT_TRUE(acked->active()) << "an acknowledgement does not end the alarm";

  // A second acknowledgement is refused, and the first name is kept.
  auto again = book_.Acknowledge(id, "Bob");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), AckFailure::kAlreadyAcknowledged);
  EXPECT_EQ(book_.All().front().acknowledged_by, "Ann");

  auto unknown = book_.Acknowledge(id + 100, "Ann");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), AckFailure::kUnknown);
}

TEST_F(AlarmBookTest, RuleSwitchedOffEndsItsAlarmAndRaisesNothing) {
  book_.Observe(AlarmKind::kSignalOverThreshold, true, "signal");
  ASSERT_EQ(book_.ActiveCount(), 1);
  AlarmRules rules = DefaultRules();
  rules[AlarmKind::kSignalOverThreshold].enabled = false;
  // Disabling a rule through SetRules ends its active alarm immediately, and the listener reports
  // the end.
  book_.SetRules(rules);
  EXPECT_EQ(book_.ActiveCount(), 0);
  book_.Observe(AlarmKind::kSignalOverThreshold, true, "signal");
  EXPECT_EQ(book_.ActiveCount(), 0);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_FALSE(seen_[1].started);
}

TEST_F(AlarmBookTest, ChangedDelayApplies) {
  AlarmRules rules = DefaultRules();
  // For the offline rule the figure is its delay in seconds: 120 moves the delay from 30 s to 120
  // s.
  rules[AlarmKind::kDeviceOffline].figure = 120;
  book_.SetRules(rules);
  holdFor(AlarmKind::kDeviceOffline, 119s);
  EXPECT_EQ(book_.ActiveCount(), 0);
  clock_.Advance(1s);
  book_.Tick();
  EXPECT_EQ(book_.ActiveCount(), 1);
}

TEST_F(AlarmBookTest, NextDueIsTheEarliestDelayOrClearSpanToEnd) {
  EXPECT_FALSE(book_.NextDue().has_value()) << "nothing holds, yet a time is due";

  // Offline for 12 s already (30 s delay), no data from now (60 s), and a
  // switched-off rule whose condition holds: the offline delay ends first.
  clock_.Advance(60s);
  const Clock::TimePoint start = clock_.Now();
  Time since = clock_.WallNow();
  since.seconds -= 12;
  AlarmRules rules = DefaultRules();
  // A disabled rule whose condition holds contributes no due time.
  rules[AlarmKind::kRejectsPer1000Over].enabled = false;
  book_.SetRules(rules);
  book_.Observe(AlarmKind::kRejectsPer1000Over, true, "rejects");
  book_.Observe(AlarmKind::kNoData, true, "no poll result");
  book_.Observe(AlarmKind::kDeviceOffline, true, "silent", since);
  // Offline since 12 s ago with a 30 s delay is due at start+18. No-data from now with a 60 s
  // delay is due at start+60. The earlier one, 18, wins.
  ASSERT_EQ(book_.NextDue(), start + 18s);

  // Just before it nothing is raised; at it the alarm starts, and the next
  // due time is the no-data delay's end.
  clock_.Advance(18s - 1ns);
  book_.Tick();
  EXPECT_EQ(book_.ActiveCount(), 0);
  clock_.Advance(1ns);
  book_.Tick();
  ASSERT_EQ(book_.ActiveCount(), 1);
  EXPECT_EQ(book_.NextDue(), start + 60s);

  // The device answers again: the offline alarm ends a clear span later,
  // which now comes first.
  book_.Observe(AlarmKind::kNoData, false);
  book_.Observe(AlarmKind::kDeviceOffline, false);
  // No-data was never raised, so clearing it leaves nothing pending. The offline alarm, raised at
  // start+18, ends kClearAfter later, which is now the earliest time.
  ASSERT_EQ(book_.NextDue(), start + 18s + kClearAfter);
  clock_.Advance(kClearAfter);
  book_.Tick();
  EXPECT_EQ(book_.ActiveCount(), 0);
  EXPECT_FALSE(book_.NextDue().has_value());

  // A delay counted in minutes.
  book_.Observe(AlarmKind::kCheckOverdue, true, "check due 14:30");
  // The check-overdue delay, 15 minutes, runs from its first observation.
  EXPECT_EQ(book_.NextDue(), clock_.Now() + 15min);
}

TEST_F(AlarmBookTest, KeepsABoundedListButNeverDropsAnActiveAlarm) {
  book_.Observe(AlarmKind::kCheckFailed, true, "hold");  // stays active throughout
  const int64_t first = book_.Active().front().id;
  // Each round makes and ends one T1T2 alarm, so kMaxAlarmsKept+10 rounds would overflow the list
  // by more than ten.
  for (size_t i = 0; i < kMaxAlarmsKept + 10; ++i) {
    book_.Observe(AlarmKind::kT1T2Over, true, "T1T2");
    book_.Observe(AlarmKind::kT1T2Over, false);
    clock_.Advance(kClearAfter);
    book_.Tick();
  }
  const std::vector<Alarm> all = book_.All();
  EXPECT_EQ(all.size(), kMaxAlarmsKept);
  // All() ends with its oldest entry. Here that is the still-active first alarm, kept while ended
  // alarms were dropped.
  EXPECT_EQ(all.back().id, first);
  EXPECT_EQ(book_.ActiveCount(), 1);
}

TEST_F(AlarmBookTest, AnAlarmBelongsToItsSessionAndEndsWhenAnotherIsWatched) {
  book_.SetSession("dev-00000001");
  book_.Observe(AlarmKind::kT1T2Over, true, "T1T2 3 % over 2.5 %");
  ASSERT_EQ(book_.ActiveCount(), 1);
  const Alarm started = book_.Active().front();
  EXPECT_EQ(started.session, "dev-00000001");
  // The alarm records the rule's figure at its start, 2.5 for the default T1T2 limit.
  EXPECT_EQ(started.figure, 2.5) << "the rule's figure when it started";

  // The same session again changes nothing; another ends it at once, and
  // the condition must be seen anew for the new session.
  book_.SetSession("dev-00000001");
  EXPECT_EQ(book_.ActiveCount(), 1);
  clock_.Advance(3s);
  // Switching to another session ends the old session's alarm at once, at the current wall time.
  book_.SetSession("dev-00000002");
  ASSERT_EQ(book_.ActiveCount(), 0);
  EXPECT_EQ(book_.All().front().ended, clock_.WallNow());
  // The condition held in the old session is forgotten. Tick raises nothing until the condition is
  // observed again in the new session.
  book_.Tick();
  EXPECT_EQ(book_.ActiveCount(), 0) << "the old session's condition raised an alarm in the new one";
  book_.Observe(AlarmKind::kT1T2Over, true, "T1T2");
  ASSERT_EQ(book_.ActiveCount(), 1);
  EXPECT_EQ(book_.Active().front().session, "dev-00000002");

  book_.Observe(AlarmKind::kCheckFailed, true, "hold");
  // Active() lists the newest first, here the CheckFailed alarm, whose rule has no figure.
  EXPECT_FALSE(book_.Active().front().figure.has_value()) << "a rule without a figure has none";
}

// Alarms read back after a restart: what carries on, what ends, and when.
TEST_F(AlarmBookTest, RestoredAlarmsCarryOnOrEndAsTheirConditionsAreSeen) {
  // Builds a restored alarm started `ago` seconds before now. An inactive one ends 1 s after its
  // start.
  auto alarm = [this](int64_t id, AlarmKind kind, std::string session, int ago, bool active) {
    Alarm a;
    a.id = id;
    a.kind = kind;
    a.session = std::move(session);
    a.started = clock_.WallNow();
    a.started.seconds -= ago;
    if (!active) a.ended = Time{a.started.seconds + 1, 0};
    return a;
  };
  book_.Restore({
      alarm(7, AlarmKind::kDeviceOffline, "dev-0000000a", 600,
            true),                                                 // the open session's, still held
      alarm(4, AlarmKind::kT1T2Over, "dev-0000000a", 900, true),   // the open session's, gone
      alarm(2, AlarmKind::kT1T2Over, "dev-0000000a", 1200, true),  // an older one of the same rule
      alarm(3, AlarmKind::kNoData, "dev-00000009", 3000, true),    // a session no longer open
      alarm(1, AlarmKind::kCheckFailed, "dev-00000009", 4000, false),  // over before the stop
  });
  // Restore itself ends only the older of the two active alarms of the same rule.
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].id, 2) << "two active alarms of one rule: the older is over";
  EXPECT_FALSE(seen_[0].started);
  // Watching the open session ends the active alarm of the other session. The already-ended alarm
  // 1 is not reported again.
  book_.SetSession("dev-0000000a");
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].id, 3) << "another session's alarm ends when the open one is watched";

  // Offline is held beyond the clear span: alarm 7 carries on instead of a new one starting. Alarm
  // 4, never observed again, ends after kClearAfter.
  holdFor(AlarmKind::kDeviceOffline, kClearAfter + 5s);
  book_.Tick();
  std::vector<Alarm> active = book_.Active();
  ASSERT_EQ(active.size(), 1u) << "the alarm whose condition was not seen again did not end";
  EXPECT_EQ(active[0].id, 7) << "a condition seen again raised a second alarm";
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[2].id, 4);

  book_.Observe(AlarmKind::kCheckFailed, true, "hold");
  // New ids continue after the largest restored id, 7.
  EXPECT_EQ(book_.Active().front().id, 8) << "ids go on after the largest read back";
  // The five restored alarms plus the new one.
  EXPECT_EQ(book_.All().size(), 6u);
}

}  // namespace
}  // namespace linetally::alarms
