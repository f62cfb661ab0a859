// The device's own figures beside a check: ReadingTracker follows a
// session's events in order and keeps the device's latest reading (the
// counters of its last successful poll, with the nominal weight last
// reported); EvidenceFinder gives each check the first reading after it.
// One object per thread.

#ifndef LINETALLY_INTERNAL_VERIFICATION_EVIDENCE_H_
#define LINETALLY_INTERNAL_VERIFICATION_EVIDENCE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/storage/event_line.h"
#include "internal/verification/check_record.h"
#include "internal/verification/device_kind.h"

namespace linetally::verification {

class ReadingTracker {
 public:
  // `type_code`: the device type whose answers are followed.
  explicit ReadingTracker(std::string_view type_code);

  // Feeds the next event, with its parsed timestamp. True when the event
  // was the device's counter answer: latest() then holds its reading.
  bool Add(const storage::EventLineView& event, const Time& timestamp);
  // The same for an event in the store's encoding (a ring slot).
  bool AddEncoded(std::string_view line);

  const std::optional<DeviceReading>& latest() const { return latest_; }

 private:
  const EvidenceFields fields_;
  std::string nominal_;
  std::optional<DeviceReading> latest_;
};

// The first reading after each of a list of times (ascending).
class EvidenceFinder {
 public:
  EvidenceFinder(std::string_view type_code, std::vector<Time> times);

  void Add(const storage::EventLineView& event, const Time& timestamp);
  void AddEncoded(std::string_view line);

  // One entry per time: the first reading taken after it, if any.
  const std::vector<std::optional<DeviceReading>>& after() const { return after_; }

 private:
  void took(const Time& timestamp);

  ReadingTracker tracker_;
  std::vector<Time> times_;
  std::vector<std::optional<DeviceReading>> after_;
  size_t next_ = 0;  // first time without a reading after it
};

bool TimeBefore(const Time& a, const Time& b);

}  // namespace linetally::verification

#endif  // LINETALLY_INTERNAL_VERIFICATION_EVIDENCE_H_
