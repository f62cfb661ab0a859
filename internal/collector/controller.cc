#include "internal/collector/controller.h"

#include <condition_variable>
#include <system_error>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/thread_entry.h"
#include "internal/collector/collector.h"
#include "internal/storage/store.h"

namespace linetally::collector {
namespace {

constexpr std::chrono::seconds kDefaultStopTimeout{2};

}  // namespace

// One started collector: its thread and the flag the thread raises when it
// has finished. Shared between the controller and the thread itself, so a
// thread that outlives a timed-out Stop still has somewhere to report.
struct Controller::Run {
  std::unique_ptr<DeviceStatus> status;  // made before the collector, which reports to it
  std::unique_ptr<Collector> collector;
  std::mutex done_mu;
  std::condition_variable_any done_cv;
  bool done = false;
  std::mutex thread_mu;  // serialises the join or detach of concurrent Stops
  std::jthread thread;
};

Controller::Controller(storage::Store* store, LinkAndClock env) : store_(store), env_(env) {}

Controller::~Controller() { (void)Stop(kDefaultStopTimeout); }

std::unique_ptr<Controller> NewController(storage::Store* store, LinkAndClock env) {
  return std::make_unique<Controller>(store, env);
}

Status Controller::Start(const std::string& device_ip, const std::string& device_type, int port,
                         bool checksum) {
  std::lock_guard lock(mu_);
  if (running_ != nullptr) return Fail("collector already running");

  Config cfg;
  cfg.DeviceIP = device_ip;
  cfg.DeviceType = device_type;
  cfg.Port = port;
  cfg.Checksum = checksum;
  auto run = std::make_shared<Run>();
  // The session's recorded polls are where the status starts from: after a
  // restart, a device that did not answer before keeps its "since".
  run->status = std::make_unique<DeviceStatus>(
      env_.clock, kDefaultInterval, ReadPollHistory(store_->Recent(0), kDefaultInterval));
  run->collector = New(std::move(cfg), store_, env_, run->status.get());
  run->collector->SetPollListener(poll_listener_);
  try {
    run->thread = std::jthread([run, listener = poll_listener_](std::stop_token stop) {
      // A collector that fails ends its own polling only; the controller
      // still sees it finish.
      RunGuarded("collector", [&] { run->collector->Run(stop); });
      run->status->RunEnded();
      if (listener) RunGuarded("collector", listener);
      std::lock_guard done_lock(run->done_mu);
      run->done = true;
      run->done_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    // The system refused another thread; the controller stays stopped.
    return Fail(Error("start collector thread: " + ErrorCodeText(e.code()), e.code()));
  }
  running_ = std::move(run);
  return Ok();
}

Status Controller::Stop(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    if (running_ == nullptr) return Ok();
    run = running_;
  }
  run->thread.request_stop();
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultStopTimeout;

  bool finished;
  {
    std::unique_lock done_lock(run->done_mu);
    finished = env_.clock->WaitUntil(done_lock, run->done_cv, env_.clock->DeadlineAfter(timeout),
                                     {}, [&] { return run->done; });
  }
  if (!finished) {
    log::Warn("collector did not exit within timeout", {{"timeout", timeout}});
    // The thread finishes its poll on its own and then ends; it keeps `run`
    // alive. Its late events could land in the next session's file, so it
    // stores nothing more once Abandon has returned.
    run->collector->Abandon();
  }
  {
    std::lock_guard thread_lock(run->thread_mu);
    if (run->thread.joinable()) {
      if (finished) {
        run->thread.join();
      } else {
        run->thread.detach();
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    if (running_ == run) running_ = nullptr;
  }
  if (!finished) return Fail(DeadlineExceeded());
  return Ok();
}

void Controller::SetPollListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  poll_listener_ = std::move(listener);
}

bool Controller::Running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

std::optional<DeviceStatusReport> Controller::ReportDeviceStatus() const {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = running_;
  }
  if (run == nullptr) return std::nullopt;
  return run->status->Report();
}

}  // namespace linetally::collector
