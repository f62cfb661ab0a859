/*
 * Pairs check times with the device's readings. ReadingTracker turns each successful counter
 * answer into a DeviceReading that carries the last known nominal. EvidenceFinder feeds the
 * tracker and gives each new reading to every pending time before it. Events must come in time
 * order, and the finder's times must ascend.
 */
#include "internal/verification/evidence.h"

namespace linetally::verification {

bool TimeBefore(const Time& a, const Time& b) {
  // Strictly earlier: seconds are compared first, and nanoseconds only on a tie, so equal times
  // are not before each other.
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}

ReadingTracker::ReadingTracker(std::string_view type_code) : fields_(EvidenceFor(type_code)) {}

bool ReadingTracker::Add(const storage::EventLineView& event, const Time& timestamp) {
  if (!event.Success) return false;
  std::string command_scratch;
  std::string_view command = storage::StringText(event.Command, &command_scratch);
  std::string scratch;
  auto text = [&](std::string_view key) -> std::string {
    if (key.empty()) return {};
    std::optional<std::string_view> value = storage::FindDataText(event.Data, key, &scratch);
    return value ? std::string(*value) : std::string();
  };
  if (!fields_.settings_command.empty() && command == fields_.settings_command) {
    std::string nominal = text(fields_.nominal_field);
    // A missing or empty nominal keeps the one already known.
    if (!nominal.empty()) nominal_ = std::move(nominal);
    // A poll's answers may come in any order: the settings of the poll
    // whose counters came first still belong to its reading.
    if (latest_ && !nominal_.empty()) latest_->nominal = nominal_;
    return false;
  }
  // Any other answer is ignored.
  if (fields_.counter_command.empty() || command != fields_.counter_command) return false;
  DeviceReading reading;
  reading.poll_time = timestamp;
  reading.accept_count = text(fields_.accept_field);
  reading.reject_count = text(fields_.reject_field);
  reading.mean_weight = text(fields_.mean_field);
  reading.batch = text(fields_.batch_field);
  // The reading carries the nominal known when it is taken; a settings answer later in the same
  // poll updates it.
  reading.nominal = nominal_;
  latest_ = std::move(reading);
  return true;
}

bool ReadingTracker::AddEncoded(std::string_view line) {
  storage::EventLineView view = storage::ViewEncodedLine(line);
  std::optional<Time> timestamp = ParseRFC3339(view.Timestamp);
  // A line whose timestamp does not parse is treated as if it were not an answer.
  if (!timestamp) return false;
  return Add(view, *timestamp);
}

EvidenceFinder::EvidenceFinder(std::string_view type_code, std::vector<Time> times)
    : tracker_(type_code), times_(std::move(times)), after_(times_.size()) {}

void EvidenceFinder::Add(const storage::EventLineView& event, const Time& timestamp) {
  if (tracker_.Add(event, timestamp)) took(timestamp);
}

void EvidenceFinder::AddEncoded(std::string_view line) {
  if (tracker_.AddEncoded(line)) took(tracker_.latest()->poll_time);
}

void EvidenceFinder::took(const Time& timestamp) {
  // Each pending time strictly before the new reading gets that reading. For example, with times
  // 10:00 and 10:05, a reading at 10:03 fills only the first time, and a reading at 10:07 fills
  // the second.
  while (next_ < times_.size() && TimeBefore(times_[next_], timestamp)) {
    after_[next_] = tracker_.latest();
    ++next_;
  }
}

}  // namespace linetally::verification
