/*
 * Scripts a device link for tests. The setters store a mode and its payload under mu_. Each Poll
 * records what it was asked, may block until Release, copies the script, and then builds a
 * PollResult without the lock, spending simulated time on the injected clock. The copy is taken
 * after any hold, so a held poll acts on the script that is current when it is released. polls_
 * counts calls as they begin and finished_ as they return, so a test can tell a poll in progress
 * from one that is done.
 */
#include "tests/collector/fake_link.h"

#include <cstdio>

namespace linetally::testing {
namespace {

// The defaults a lomadata::Connection takes for settings left at 0.
constexpr int kDefaultAttempts = 3;
constexpr std::chrono::nanoseconds kDefaultRetryDelay = std::chrono::seconds(2);
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);

// Takes the partly built result by value, so DeviceID, Timestamp and Protocol set by Poll are kept
// alongside the error.
lomadata::PollResult failed(lomadata::PollResult result, lomadata::PollError error) {
  result.Error = std::move(error);
  result.Success = false;
  return result;
}

}  // namespace

FakeLink::FakeLink(Clock* clock) : clock_(clock) {}

// Replaces the whole field map. `takes` is the clock time spent before the answer on each later
// poll.
void FakeLink::Answer(lomadata::PollData data, std::chrono::nanoseconds takes) {
  std::lock_guard lock(mu_);
  mode_ = Mode::kAnswer;
  data_ = std::move(data);
  takes_ = takes;
}

void FakeLink::Refuse() {
  std::lock_guard lock(mu_);
  mode_ = Mode::kRefuse;
}

void FakeLink::Silent() {
  std::lock_guard lock(mu_);
  mode_ = Mode::kSilent;
}

void FakeLink::Fail(lomadata::PollError error, std::chrono::nanoseconds takes) {
  std::lock_guard lock(mu_);
  mode_ = Mode::kFail;
  error_ = std::move(error);
  takes_ = takes;
}

void FakeLink::Respond(Responder responder) {
  std::lock_guard lock(mu_);
  mode_ = Mode::kRespond;
  responder_ = std::move(responder);
}

// Arms a single hold: the poll that consumes it clears the flag, so only the next poll to begin
// waits.
void FakeLink::HoldNextPoll() {
  std::lock_guard lock(mu_);
  hold_next_ = true;
}

// A counter rather than a flag. A held poll snapshots releases_ when it starts waiting, so a
// Release that came before the held poll reached its wait does not free it.
void FakeLink::Release() {
  std::lock_guard lock(mu_);
  ++releases_;
  released_.notify_all();
}

lomadata::PollResult FakeLink::Poll(const lomadata::ConnectionConfig& config,
                                    std::string_view device_id,
                                    const std::vector<lomadata::CommandConfig>& commands) {
  Mode mode;
  lomadata::PollData data;
  lomadata::PollError error;
  std::chrono::nanoseconds takes;
  Responder responder;
  {
    std::unique_lock lock(mu_);
    // Counted before any hold, so polls() already includes a poll that is held while finished()
    // does not.
    ++polls_;
    last_config_ = config;
    last_device_id_ = std::string(device_id);
    last_commands_.clear();
    for (const lomadata::CommandConfig& command : commands) last_commands_.push_back(command.Name);
    if (hold_next_) {
      hold_next_ = false;
      const int64_t releases = releases_;
      // Waits on a real condition variable and not on clock_, so advancing the fake clock never
      // frees a held poll.
      released_.wait(lock, [&] { return releases_ != releases; });
    }
    // The script is copied under the lock so that the switch below runs without mu_. Tests can
    // then rescript the link or call Release while a poll sleeps on the clock.
    mode = mode_;
    data = data_;
    error = error_;
    takes = takes_;
    responder = responder_;
  }

  lomadata::PollResult result;
  result.DeviceID = std::string(device_id);
  result.Timestamp = FormatRFC3339(clock_->WallNow());
  result.Protocol = lomadata::kProtocolName;
  // A RetryCount of 0 or less means 3 attempts, and a Timeout of zero or less means 30 s.
  const int attempts = config.RetryCount > 0 ? config.RetryCount : kDefaultAttempts;
  const std::chrono::nanoseconds timeout =
      config.Timeout > std::chrono::nanoseconds::zero() ? config.Timeout : kDefaultTimeout;
  switch (mode) {
    // Commands are looked up in order. The first one missing from the script ends the cycle with a
    // protocol error after 1 attempt, and later commands are not checked. The answered data holds
    // only the asked-for commands, and an empty command list succeeds with no data.
    case Mode::kAnswer: {
      clock_->SleepFor(takes);
      lomadata::PollData answered;
      for (const lomadata::CommandConfig& command : commands) {
        auto found = data.find(command.Name);
        if (found == data.end()) {
          result = failed(std::move(result), {lomadata::kErrorProtocol,
                                              "failed to send " + command.Name +
                                                  " command: failed to read response: end of file",
                                              1,
                                              {}});
          break;
        }
        answered.insert(*found);
      }
      if (!result.Error) {
        result.Data = std::move(answered);
        result.Success = true;
      }
      break;
    }
    case Mode::kRefuse: {
      std::chrono::nanoseconds delay = config.RetryDelay > std::chrono::nanoseconds::zero()
                                           ? config.RetryDelay
                                           : kDefaultRetryDelay;
      // N attempts sleep N-1 times with the delay doubling each time. For example, 3 attempts with
      // the 2 s default sleep 2 s and then 4 s, 6 s in all, and 1 attempt does not sleep.
      for (int i = 1; i < attempts; ++i) {
        clock_->SleepFor(delay);
        delay *= 2;
      }
      char prefix[64];
      std::snprintf(prefix, sizeof(prefix), "failed to connect after %d attempts", attempts);
      result = failed(std::move(result), {lomadata::kErrorConnectionRefused,
                                          std::string(prefix) + ": dial tcp " + config.Address +
                                              ": connect: connection refused",
                                          attempts,
                                          {}});
      break;
    }
    case Mode::kSilent: {
      clock_->SleepFor(timeout);
      // The error names the first command, or "poll" when the cycle was given no commands.
      const std::string first = commands.empty() ? std::string("poll") : commands.front().Name;
      result = failed(std::move(result),
                      {lomadata::kErrorProtocol,
                       "failed to send " + first + " command: failed to read response: read tcp " +
                           config.Address + ": i/o timeout",
                       1,
                       {}});
      break;
    }
    case Mode::kFail:
      clock_->SleepFor(takes);
      result = failed(std::move(result), std::move(error));
      break;
    // Takes no clock time, and the responder's result replaces everything set above, including
    // DeviceID and Timestamp.
    case Mode::kRespond:
      result = responder(config, commands);
      break;
  }
  std::lock_guard lock(mu_);
  // Taken under the lock again after the result is built, so finished() rises only once the
  // cycle's time has been spent.
  ++finished_;
  return result;
}

int FakeLink::polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

int FakeLink::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

lomadata::ConnectionConfig FakeLink::last_config() const {
  std::lock_guard lock(mu_);
  return last_config_;
}

std::string FakeLink::last_device_id() const {
  std::lock_guard lock(mu_);
  return last_device_id_;
}

std::vector<std::string> FakeLink::last_commands() const {
  std::lock_guard lock(mu_);
  return last_commands_;
}

// Holds fields for two commands, general and contaminants. All values are strings, counts
// included.
lomadata::PollData IQ4PollData() {
  return {{"general",
           {{"head_type", "IQ4"}, {"product_name", "Biscuits & <Co>"}, {"accept_count", "1204"}}},
          {"contaminants", {{"0", "2"}, {"1", "1"}, {"2", "0"}}}};
}

}  // namespace linetally::testing
