// FakeLink is a device link for tests: it dials nothing and answers each
// poll cycle as the test scripted it, taking its time on a (fake) clock:
//   Answer   the device answers the commands it has fields for, and hangs
//            up on the first it has none for;
//   Refuse   every connection attempt is refused, with the retry delays
//            between attempts taken on the clock;
//   Silent   the connection opens and the first command gets no answer:
//            the cycle ends after the configured command deadline;
//   Fail     the cycle ends with the given error after the given time;
//   Respond  the cycle's result is what the given function makes of its
//            settings and commands.
// The behaviour holds for every poll until the next call changes it.
// HoldNextPoll makes the next poll to begin wait, in real time, until
// Release, for tests that need a device stuck in a poll whatever the clock
// does.
//
// Thread-safety: every method may be called from any thread; Poll runs on
// the polling thread.

#ifndef LINETALLY_TESTS_COLLECTOR_FAKE_LINK_H_
#define LINETALLY_TESTS_COLLECTOR_FAKE_LINK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/collector/device_link.h"

namespace linetally::testing {

class FakeLink final : public collector::DeviceLink {
 public:
  // Answers with no fields until told otherwise; keeps time on `clock`.
  explicit FakeLink(Clock* clock);

  void Answer(lomadata::PollData data, std::chrono::nanoseconds takes = {});
  void Refuse();
  void Silent();
  void Fail(lomadata::PollError error, std::chrono::nanoseconds takes = {});
  using Responder =
      std::function<lomadata::PollResult(const lomadata::ConnectionConfig& config,
                                         const std::vector<lomadata::CommandConfig>& commands)>;
  void Respond(Responder responder);
  void HoldNextPoll();
  void Release();

  lomadata::PollResult Poll(const lomadata::ConnectionConfig& config, std::string_view device_id,
                            const std::vector<lomadata::CommandConfig>& commands) override;

  // Cycles begun and ended so far.
  int polls() const;
  int finished() const;
  // What the last cycle was asked: its settings, device id and command
  // names in order.
  lomadata::ConnectionConfig last_config() const;
  std::string last_device_id() const;
  std::vector<std::string> last_commands() const;

 private:
  enum class Mode { kAnswer, kRefuse, kSilent, kFail, kRespond };

  Clock* const clock_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  Mode mode_ = Mode::kAnswer;
  lomadata::PollData data_;
  lomadata::PollError error_;
  std::chrono::nanoseconds takes_{0};
  Responder responder_;
  bool hold_next_ = false;
  int64_t releases_ = 0;
  int polls_ = 0;
  int finished_ = 0;
  lomadata::ConnectionConfig last_config_;
  std::string last_device_id_;
  std::vector<std::string> last_commands_;
};

// Fields of an IQ4 that answers both of its commands.
lomadata::PollData IQ4PollData();

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COLLECTOR_FAKE_LINK_H_
