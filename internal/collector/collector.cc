#include "internal/collector/collector.h"

#include <condition_variable>
#include <cstdio>

#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/collector/tick_schedule.h"
#include "internal/storage/event.h"
#include "internal/storage/store.h"
#include "plugins/lomadata/connection.h"
#include "plugins/lomadata/device_type.h"

namespace linetally::collector {
namespace {

using Clock = std::chrono::steady_clock;

// Connection settings of a collector's poll: two attempts, with a back-off
// of about 2 s between them.
constexpr int kPollRetryCount = 2;
constexpr std::chrono::seconds kPollRetryDelay{2};

// "[type] message", or the bare message when the type is empty.
std::string ErrorText(const lomadata::PollError& error) {
  if (error.Type.empty()) return error.Message;
  return "[" + error.Type + "] " + error.Message;
}

// Waits until `deadline` or until a stop is requested. True when stopped.
bool WaitUntil(Clock::time_point deadline, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_until(lock, stop, deadline, [] { return false; }) || stop.stop_requested();
}

}  // namespace

std::string DeviceAddress(const std::string& deviceIP, int port) {
  char portText[16];
  std::snprintf(portText, sizeof(portText), "%d", port);
  // An IPv6 literal is bracketed so that its colons are not taken for the
  // port's.
  if (deviceIP.find(':') != std::string::npos && !deviceIP.starts_with('[')) {
    return "[" + deviceIP + "]:" + portText;
  }
  return deviceIP + ":" + portText;
}

std::vector<lomadata::CommandConfig> CommandsForType(const std::string& deviceType,
                                                     std::string* label) {
  const lomadata::DeviceType& type = lomadata::DeviceTypeFor(deviceType);
  if (label != nullptr) *label = type.log_label;
  return type.commands();
}

Collector::Collector(Config cfg, storage::Store* store) : cfg_(std::move(cfg)), store_(store) {
  cfg_.Port = lomadata::DeviceTypeFor(cfg_.DeviceType).PortOrDefault(cfg_.Port);
  if (cfg_.Interval <= std::chrono::nanoseconds::zero()) cfg_.Interval = kDefaultInterval;
  if (cfg_.Timeout <= std::chrono::nanoseconds::zero()) cfg_.Timeout = kDefaultTimeout;
}

std::unique_ptr<Collector> New(Config cfg, storage::Store* store) {
  return std::make_unique<Collector>(std::move(cfg), store);
}

void Collector::Run(std::stop_token stop) {
  const std::string address = DeviceAddress(cfg_.DeviceIP, cfg_.Port);
  const std::string deviceID = "collector-" + cfg_.DeviceIP;
  std::string label;
  commands_ = CommandsForType(cfg_.DeviceType, &label);
  log::Info("collector starting",
            {{"address", address}, {"type", label}, {"interval", cfg_.Interval}});

  TickSchedule ticker(Clock::now(),
                      std::chrono::duration_cast<Clock::duration>(cfg_.Interval));
  poll(address, deviceID);
  for (;;) {
    const Clock::time_point tick = ticker.next();
    // Stopping wins over a pending tick.
    if (stop.stop_requested()) break;
    if (tick > Clock::now() && WaitUntil(tick, stop)) break;
    ticker.Take(Clock::now());
    poll(address, deviceID);
  }
  log::Info("collector stopped");
}

void Collector::Abandon() {
  std::lock_guard lock(append_mu_);
  abandoned_ = true;
}

Status Collector::appendUnlessAbandoned(const storage::Event& event) {
  std::lock_guard lock(append_mu_);
  if (abandoned_) return Ok();
  bool recreated = false;
  Status appended = store_->Append(event, &recreated);
  if (recreated) {
    log::Error("event file was deleted or replaced; created it again at its path",
               {{"path", store_->FilePath()}});
  }
  return appended;
}

void Collector::poll(const std::string& address, const std::string& deviceID) {
  lomadata::ConnectionConfig connectionConfig;
  connectionConfig.Address = address;
  connectionConfig.Timeout = cfg_.Timeout;
  connectionConfig.RetryCount = kPollRetryCount;
  connectionConfig.RetryDelay = kPollRetryDelay;
  connectionConfig.BufferSize = 0;
  connectionConfig.Checksum = cfg_.Checksum;
  connectionConfig.SendACK = false;
  lomadata::Connection connection = lomadata::NewConnection(connectionConfig);
  lomadata::PollResult result = connection.PollDeviceMulti(deviceID, commands_);

  if (result.Success && result.Data.has_value()) {
    for (const auto& [command, fields] : *result.Data) {
      storage::Event event;
      event.DeviceIP = cfg_.DeviceIP;
      event.Command = command;
      event.Success = true;
      for (const auto& [name, value] : fields) event.Data.emplace(name, storage::DataValue(value));
      event.Timestamp = Time::Now();
      if (Status appended = appendUnlessAbandoned(event); !appended) {
        log::Warn("failed to store event", {{"command", command}, {"error", appended.error()}});
      }
    }
    return;
  }
  if (result.Error.has_value()) {
    storage::Event event;
    event.DeviceIP = cfg_.DeviceIP;
    event.Command = "error";
    event.Success = false;
    event.Error = ErrorText(*result.Error);
    event.Timestamp = Time::Now();
    if (Status appended = appendUnlessAbandoned(event); !appended) {
      log::Warn("failed to store error event", {{"error", appended.error()}});
    }
  }
}

}  // namespace linetally::collector
