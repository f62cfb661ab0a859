// CheckRecord is one line of a session's verification record: a check a
// person made of the device (test pieces through a metal detector, a test
// weight on a checkweigher), a correction of an earlier check, or a change of
// the check interval. Lines are compact JSON objects, members in this order,
// optional ones left out when absent:
//
//   seq               1, 2, 3 ... in file order
//   time              when the program recorded it (RFC 3339, UTC)
//   session           the device session's id
//   kind              "check" or "interval"
//   device_type, device_ip                      (check)
//   pieces            [{"piece","size_mm","detected"}]   (metal detector)
//   test_weight_g, shown_weight_g, tolerance_g  (checkweigher test weight)
//   routine           "pass"/"fail" of the checkweigher's own check routine
//   outcome           "pass" or "fail"                    (check)
//   interval_minutes                                       (interval)
//   who, note
//   corrects, reason  the seq of the check this one corrects, and why
//   device            the device's figures from the last poll before the
//                     check: {"poll_time", then the texts the device sent:
//                     "accept_count", "reject_count", "mean_weight",
//                     "nominal", "batch"}
//   prev              SHA-256 (hex) of the line before, or for the first
//                     line of the session's id (ChainStart)
//
// Plain values and pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_VERIFICATION_CHECK_RECORD_H_
#define LINETALLY_INTERNAL_VERIFICATION_CHECK_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/time.h"

namespace linetally::verification {

struct TestPiece {
  std::string piece;  // "ferrous", "non_ferrous", "stainless"
  double size_mm = 0;
  bool detected = false;

  bool operator==(const TestPiece&) const = default;
};

// The device's figures from one poll, as texts the device sent them; an
// empty text was not in the answer.
struct DeviceReading {
  Time poll_time;
  std::string accept_count;
  std::string reject_count;
  std::string mean_weight;
  std::string nominal;
  std::string batch;

  bool operator==(const DeviceReading&) const = default;
};

// Writes `reading` as the object the API and the report show ("poll_time",
// then each figure the device sent), or null when there is none.
void WriteDeviceReading(JsonWriter& json, const std::optional<DeviceReading>& reading);

enum class RecordKind { kCheck, kInterval };

struct CheckRecord {
  int64_t seq = 0;
  Time time;
  std::string session;
  RecordKind kind = RecordKind::kCheck;

  std::string device_type;
  std::string device_ip;
  std::vector<TestPiece> pieces;
  std::optional<double> test_weight_g;
  std::optional<double> shown_weight_g;
  std::optional<double> tolerance_g;
  std::string routine;  // "pass", "fail" or empty
  bool passed = false;

  int64_t interval_minutes = 0;

  std::string who;
  std::string note;
  std::optional<int64_t> corrects;
  std::string reason;
  std::optional<DeviceReading> device;

  std::string prev;

  bool operator==(const CheckRecord&) const = default;
};

// The hash the first record of session `session_id` names as its "prev".
std::string ChainStart(std::string_view session_id);

// Appends the record's line (no line feed).
void AppendRecordJSON(std::string* out, const CheckRecord& record);

// Decodes one line; nothing when it is not a record (broken JSON, a member
// of the wrong type, a missing seq, time or kind).
std::optional<CheckRecord> DecodeRecord(std::string_view line);

// A double as the record writes it: the shortest text that reads back as
// the same value.
void AppendShortDouble(std::string* out, double value);

}  // namespace linetally::verification

#endif  // LINETALLY_INTERNAL_VERIFICATION_CHECK_RECORD_H_
