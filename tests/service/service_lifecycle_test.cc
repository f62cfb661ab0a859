/*
 * Drives ServiceLifecycle through scripted runs and checks, after every step, both the report that
 * step returns and Current(). A step calls Starting, Running, Stopped, Tick or OnControl. Control
 * steps also check whether the control was handled and whether the program is asked to stop; tick
 * steps check whether a report was made. Two further tests bound the stop heartbeat and show that
 * many concurrent stops produce a single stop request.
 */
#include "internal/base/service_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace linetally {
namespace {

using std::chrono::milliseconds;

// One step of a run: what happens, and the report it must give.
enum class Step {
  kStarting,
  kRunning,
  kStop,
  kShutdown,
  kPreshutdown,
  kInterrogate,
  kOther,
  // Calls Tick, the heartbeat.
  kTick,
  // kStopped0 and kStopped1 call Stopped with exit status 0 and 1.
  kStopped0,
  kStopped1
};

// Rows give these fields by position. For example, {kRunning, true, 0, kNone, 0, true, false,
// false} is a running report that accepts stop, has checkpoint 0, no wait hint and exit status 0,
// is handled, asks for no stop, and comes from a tick that reports nothing.
struct Expected {
  ServiceState state;
  bool accepts_stop;
  uint32_t checkpoint;
  milliseconds wait_hint;
  int exit_status = 0;
  // For controls: handled, and whether the program is asked to stop.
  bool handled = true;
  bool request_stop = false;
  // For a tick: whether it reports anything.
  bool ticked = true;
};

// Short aliases keep each row of the step tables on one line.
const ServiceState kStartPending = ServiceState::kStartPending;
const ServiceState kRunning = ServiceState::kRunning;
const ServiceState kStopPending = ServiceState::kStopPending;
const ServiceState kStopped = ServiceState::kStopped;
const milliseconds kStartHint = ServiceLifecycle::kStartWaitHint;
const milliseconds kStopHint = ServiceLifecycle::kStopWaitHint;
const milliseconds kNone{0};

// Only the report fields are copied; handled, request_stop and ticked are checked against the
// outcome apart from the report.
ServiceReport reportOf(const Expected& e) {
  ServiceReport r;
  r.state = e.state;
  r.accepts_stop = e.accepts_stop;
  r.checkpoint = e.checkpoint;
  r.wait_hint = e.wait_hint;
  r.exit_status = e.exit_status;
  return r;
}

// Only control steps reach this function, through the switch's default branch.
ServiceControl controlOf(Step step) {
  switch (step) {
    case Step::kStop:
      return ServiceControl::kStop;
    case Step::kShutdown:
      return ServiceControl::kShutdown;
    case Step::kPreshutdown:
      return ServiceControl::kPreshutdown;
    case Step::kInterrogate:
      return ServiceControl::kInterrogate;
    default:
      return ServiceControl::kOther;
  }
}

TEST(ServiceLifecycleTest, ReportsEachStepOfARun) {
  // In the rows, a start-pending checkpoint of 1 rises to 2 on a tick, and Running resets it to 0
  // with no hint. A stop starts stop-pending at 1, and each tick adds one. A repeated stop, or a
  // shutdown after a preshutdown, is handled but asks for nothing and keeps the checkpoint. A stop
  // during start-up keeps stop-pending through Running. After Stopped(1), the exit status stays in
  // every later report.
  struct Case {
    std::string name;
    std::vector<std::pair<Step, Expected>> steps;
  } cases[] = {
      {"a normal run stopped from the Services panel",
       {{Step::kStarting, {kStartPending, false, 1, kStartHint}},
        {Step::kTick, {kStartPending, false, 2, kStartHint}},
        {Step::kRunning, {kRunning, true, 0, kNone}},
        {Step::kTick, {kRunning, true, 0, kNone, 0, true, false, false}},
        {Step::kInterrogate, {kRunning, true, 0, kNone}},
        {Step::kStop, {kStopPending, false, 1, kStopHint, 0, true, true}},
        {Step::kTick, {kStopPending, false, 2, kStopHint}},
        {Step::kTick, {kStopPending, false, 3, kStopHint}},
        {Step::kStopped0, {kStopped, false, 0, kNone}},
        {Step::kTick, {kStopped, false, 0, kNone, 0, true, false, false}}}},
      {"a system shutdown: the preshutdown asks for the stop, the shutdown after it is absorbed",
       {{Step::kStarting, {kStartPending, false, 1, kStartHint}},
        {Step::kRunning, {kRunning, true, 0, kNone}},
        {Step::kPreshutdown, {kStopPending, false, 1, kStopHint, 0, true, true}},
        {Step::kShutdown, {kStopPending, false, 1, kStopHint, 0, true, false}},
        {Step::kStopped0, {kStopped, false, 0, kNone}}}},
      {"a shutdown control alone stops it too",
       {{Step::kStarting, {kStartPending, false, 1, kStartHint}},
        {Step::kRunning, {kRunning, true, 0, kNone}},
        {Step::kShutdown, {kStopPending, false, 1, kStopHint, 0, true, true}},
        {Step::kStopped0, {kStopped, false, 0, kNone}}}},
      {"a second stop while stopping asks for nothing more and keeps the checkpoint",
       {{Step::kStarting, {kStartPending, false, 1, kStartHint}},
        {Step::kRunning, {kRunning, true, 0, kNone}},
        {Step::kStop, {kStopPending, false, 1, kStopHint, 0, true, true}},
        {Step::kTick, {kStopPending, false, 2, kStopHint}},
        {Step::kStop, {kStopPending, false, 2, kStopHint, 0, true, false}},
        {Step::kStopped0, {kStopped, false, 0, kNone}}}},
      {"a stop during start-up is kept and the service is never reported running",
       {{Step::kStarting, {kStartPending, false, 1, kStartHint}},
        {Step::kShutdown, {kStopPending, false, 1, kStopHint, 0, true, true}},
        {Step::kRunning, {kStopPending, false, 1, kStopHint}},
        {Step::kTick, {kStopPending, false, 2, kStopHint}},
        {Step::kStopped0, {kStopped, false, 0, kNone}}}},
      {"a failed start-up reports its status, so that recovery restarts it",
       {{Step::kStarting, {kStartPending, false, 1, kStartHint}},
        {Step::kStopped1, {kStopped, false, 0, kNone, 1}},
        {Step::kStop, {kStopped, false, 0, kNone, 1, true, false}}}},
      {"controls it does not handle change nothing",
       {{Step::kStarting, {kStartPending, false, 1, kStartHint}},
        {Step::kRunning, {kRunning, true, 0, kNone}},
        {Step::kOther, {kRunning, true, 0, kNone, 0, false, false}},
        {Step::kInterrogate, {kRunning, true, 0, kNone, 0, true, false}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh lifecycle, since each run starts from Starting.
    ServiceLifecycle lifecycle;
    int index = 0;
    for (const auto& [step, want] : c.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      ServiceReport got;
      switch (step) {
        case Step::kStarting:
          got = lifecycle.Starting();
          break;
        case Step::kRunning:
          got = lifecycle.Running();
          break;
        case Step::kStopped0:
          got = lifecycle.Stopped(0);
          break;
        case Step::kStopped1:
          got = lifecycle.Stopped(1);
          break;
        case Step::kTick: {
          const bool ticked = lifecycle.Tick(&got);
          EXPECT_EQ(ticked, want.ticked);
          // A tick that reports nothing leaves got unset, so the unchanged Current() is compared
          // instead.
          if (!ticked) got = lifecycle.Current();
          break;
        }
        default: {
          ControlOutcome outcome = lifecycle.OnControl(controlOf(step));
          EXPECT_EQ(outcome.handled, want.handled);
          EXPECT_EQ(outcome.request_stop, want.request_stop);
          got = outcome.report;
          break;
        }
      }
      EXPECT_EQ(got, reportOf(want));
      // Current() must also equal the expected report, so a step cannot return one report while
      // keeping another.
      EXPECT_EQ(lifecycle.Current(), reportOf(want));
    }
  }
}

TEST(ServiceLifecycleTest, TheHeartbeatStopsAtItsBoundSoAHungStopIsSeen) {
  ServiceLifecycle lifecycle;
  lifecycle.Starting();
  lifecycle.Running();
  // Stop-pending begins at checkpoint 1.
  ASSERT_TRUE(lifecycle.OnControl(ServiceControl::kStop).request_stop);
  ServiceReport report;
  uint32_t ticks = 0;
  while (lifecycle.Tick(&report)) ++ticks;
  // From checkpoint 1, each true Tick adds one until kMaxCheckpoint, which takes kMaxCheckpoint −
  // 1 ticks. After that, Tick returns false and the checkpoint stays where it is.
  EXPECT_EQ(ticks, ServiceLifecycle::kMaxCheckpoint - 1);
  EXPECT_EQ(lifecycle.Current().checkpoint, ServiceLifecycle::kMaxCheckpoint);
  EXPECT_EQ(lifecycle.Current().state, ServiceState::kStopPending);
}

// The manager's control thread, the heartbeat and the program's thread at
// once: exactly one stop request, however many stops arrive.
TEST(ServiceLifecycleTest, ManyStopsFromManyThreadsAskForOneStop) {
  ServiceLifecycle lifecycle;
  lifecycle.Starting();
  lifecycle.Running();
  std::atomic<int> requests{0};
  std::vector<std::thread> threads;
  // Four threads each send 200 controls to one lifecycle, a shutdown on even i and a stop on odd
  // i, with a tick after each.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (lifecycle.OnControl(i % 2 ? ServiceControl::kStop : ServiceControl::kShutdown)
                .request_stop)
          ++requests;
        ServiceReport report;
        lifecycle.Tick(&report);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The atomic counter collects every thread's result, and only one control in total may have set
  // request_stop.
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(lifecycle.Current().state, ServiceState::kStopPending);
}

}  // namespace
}  // namespace linetally
