// LineWatch turns what the program knows about the line into the alarm
// book's observations:
//   the open session's device status: device offline (not answering,
//   since the first unanswered poll) and no data (no poll result comes in);
//   each poll's answers: for a checkweigher the mean weight against the
//   nominal, the T1T2 % and the rejects per 1000 packs of the batch; for a
//   metal detector the rejects counted since the previous poll and the
//   signal against the detection threshold;
//   the verification record's schedule: a check overdue, a check failed.
// A poll that lacks a figure leaves its condition as it was.
//
// Thread-safety: not thread-safe (one feeding thread); the book it feeds is.

#ifndef LINETALLY_INTERNAL_ALARMS_LINE_WATCH_H_
#define LINETALLY_INTERNAL_ALARMS_LINE_WATCH_H_

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/alarms/alarm_book.h"
#include "internal/collector/device_status.h"
#include "internal/storage/event.h"
#include "internal/verification/schedule.h"

namespace linetally::alarms {

class LineWatch {
 public:
  explicit LineWatch(AlarmBook* book) : book_(book) {}

  // The open session's device status; `report` is nothing when no session
  // is open (no device is watched: neither condition holds).
  void ObserveDevice(const std::optional<collector::DeviceStatusReport>& report);

  // The events of one or more polls of a device of type `type_code`, oldest
  // first.
  void ObservePoll(std::string_view type_code, const std::vector<storage::Event>& events);

  // The open session's check schedule; nothing when no session is open or
  // its record cannot be read.
  void ObserveChecks(const std::optional<verification::ScheduleState>& schedule);

  // A new session starts: counters and settings of the last one mean
  // nothing for it.
  void Reset() {
    last_reject_count_.reset();
    nominal_.reset();
  }

 private:
  // The answers of one poll.
  void observeOnePoll(std::string_view type_code, std::span<const storage::Event> events);
  void observeCW3(const storage::Event& event, const std::optional<double>& nominal);
  void observeIQ4(const storage::Event& event);

  AlarmBook* const book_;
  std::optional<double> nominal_;            // the checkweigher's, from its product settings
  std::optional<double> last_reject_count_;  // the metal detector's, from its previous poll
};

// A device's number text ("0501.20", "+3", " 12") as a double; nothing
// when it is not one.
std::optional<double> DeviceNumber(std::string_view text);

}  // namespace linetally::alarms

#endif  // LINETALLY_INTERNAL_ALARMS_LINE_WATCH_H_
