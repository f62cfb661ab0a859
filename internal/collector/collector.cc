/*
 * Builds one device's collector and runs its polling loop on the injected clock: Run picks the
 * command set and polls at once, then once per TickSchedule tick. Each poll brackets the link call
 * with device status reports and hands the result to record, which turns it into events. Every
 * append holds append_mu_, which Abandon also takes, so Abandon waits out a store call in flight
 * and later appends store nothing.
 */
#include "internal/collector/collector.h"

#include <cstdio>

#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/collector/tick_schedule.h"
#include "internal/storage/event.h"
#include "internal/storage/store.h"
#include "plugins/lomadata/device_type.h"

namespace linetally::collector {
namespace {

// Connection settings of a collector's poll: two attempts, with a back-off
// of about 2 s between them.
constexpr int kPollRetryCount = 2;
constexpr std::chrono::seconds kPollRetryDelay{2};

// "[type] message", or the bare message when the type is empty.
std::string errorText(const lomadata::PollError& error) {
  if (error.Type.empty()) return error.Message;
  return "[" + error.Type + "] " + error.Message;
}

}  // namespace

std::string DeviceAddress(const std::string& device_ip, int port) {
  char port_text[16];
  std::snprintf(port_text, sizeof(port_text), "%d", port);
  // An IPv6 literal is bracketed so that its colons are not taken for the
  // port's.
  if (device_ip.find(':') != std::string::npos && !device_ip.starts_with('[')) {
    return "[" + device_ip + "]:" + port_text;
  }
  return device_ip + ":" + port_text;
}

std::vector<lomadata::CommandConfig> CommandsForType(const std::string& device_type,
                                                     std::string* label) {
  const lomadata::DeviceType& type = lomadata::DeviceTypeFor(device_type);
  if (label != nullptr) *label = type.log_label;
  return type.commands();
}

Collector::Collector(Config cfg, storage::Store* store, LinkAndClock env, DeviceStatus* status)
    : cfg_(std::move(cfg)), store_(store), env_(env), status_(status) {
  // The port goes through the device type's PortOrDefault; an interval or timeout of zero or less
  // takes the default.
  cfg_.Port = lomadata::DeviceTypeFor(cfg_.DeviceType).PortOrDefault(cfg_.Port);
  if (cfg_.Interval <= std::chrono::nanoseconds::zero()) cfg_.Interval = kDefaultInterval;
  if (cfg_.Timeout <= std::chrono::nanoseconds::zero()) cfg_.Timeout = kDefaultTimeout;
}

std::unique_ptr<Collector> New(Config cfg, storage::Store* store, LinkAndClock env,
                               DeviceStatus* status) {
  return std::make_unique<Collector>(std::move(cfg), store, env, status);
}

void Collector::Run(std::stop_token stop) {
  const std::string address = DeviceAddress(cfg_.DeviceIP, cfg_.Port);
  const std::string device_id = "collector-" + cfg_.DeviceIP;
  std::string label;
  // commands_ is filled here, on the polling thread, before the first poll reads it.
  commands_ = CommandsForType(cfg_.DeviceType, &label);
  log::Info("collector starting",
            {{"address", address}, {"type", label}, {"interval", cfg_.Interval}});

  Clock& clock = *env_.clock;
  TickSchedule ticker(clock.Now(), std::chrono::duration_cast<Clock::Duration>(cfg_.Interval));
  // The first poll comes before any wait, so the device is polled as soon as Run starts.
  poll(address, device_id);
  for (;;) {
    const Clock::TimePoint tick = ticker.next();
    // Stopping wins over a pending tick.
    if (stop.stop_requested()) break;
    // Sleeps only while the tick is still ahead; SleepUntil returning true ends the loop like a
    // stop, and a tick already due polls at once.
    if (tick > clock.Now() && clock.SleepUntil(tick, stop)) break;
    ticker.Take(clock.Now());
    poll(address, device_id);
  }
  log::Info("collector stopped");
}

void Collector::Abandon() {
  // Holding the append mutex makes this wait for an append in progress; every later append sees
  // the flag and drops its events.
  std::lock_guard lock(append_mu_);
  abandoned_ = true;
}

Status Collector::appendUnlessAbandoned(std::span<const storage::Event> events) {
  std::lock_guard lock(append_mu_);
  // A dropped poll reports success, so record logs no storage warning for it.
  if (abandoned_) return Ok();
  bool recreated = false;
  Status appended = store_->AppendPoll(events, &recreated);
  // A recreated file is logged, not treated as a failure; the append's own status is returned.
  if (recreated) {
    log::Error("event file was deleted or replaced; created it again at its path",
               {{"path", store_->FilePath()}});
  }
  return appended;
}

void Collector::poll(const std::string& address, const std::string& device_id) {
  lomadata::ConnectionConfig connection_config;
  connection_config.Address = address;
  connection_config.Timeout = cfg_.Timeout;
  connection_config.RetryCount = kPollRetryCount;
  connection_config.RetryDelay = kPollRetryDelay;
  connection_config.BufferSize = 0;
  connection_config.Checksum = cfg_.Checksum;
  connection_config.SendACK = false;
  // The status hears the poll end before its events are stored, and counts the poll as successful
  // only when it brought data.
  if (status_ != nullptr) status_->PollBegan();
  lomadata::PollResult result = env_.link->Poll(connection_config, device_id, commands_);
  if (status_ != nullptr) {
    status_->PollEnded(result.Success && result.Data.has_value(),
                       result.Error ? errorText(*result.Error) : std::string());
  }
  record(result);
  // Runs after record, so the listener sees this poll's events already handed to the store.
  if (poll_listener_) poll_listener_();
}

void Collector::record(const lomadata::PollResult& result) {
  if (result.Success && result.Data.has_value()) {
    // The poll's events are stored together: the file is flushed to the
    // disk once for the poll, not once per event.
    std::vector<storage::Event> events;
    events.reserve(result.Data->size());
    // One event per answered command, each stamped with its own WallNow reading.
    for (const auto& [command, fields] : *result.Data) {
      storage::Event& event = events.emplace_back();
      event.DeviceIP = cfg_.DeviceIP;
      event.Command = command;
      event.Success = true;
      for (const auto& [name, value] : fields) event.Data.emplace(name, storage::DataValue(value));
      event.Timestamp = env_.clock->WallNow();
    }
    if (Status appended = appendUnlessAbandoned(events); !appended) {
      log::Warn("failed to store events",
                {{"events", static_cast<int64_t>(events.size())}, {"error", appended.error()}});
    }
    return;
  }
  // A result with neither data nor an error stores no event.
  if (result.Error.has_value()) {
    storage::Event event;
    event.DeviceIP = cfg_.DeviceIP;
    event.Command = "error";
    event.Success = false;
    event.Error = errorText(*result.Error);
    event.Timestamp = env_.clock->WallNow();
    if (Status appended = appendUnlessAbandoned(std::span(&event, 1)); !appended) {
      log::Warn("failed to store error event", {{"error", appended.error()}});
    }
  }
}

}  // namespace linetally::collector
