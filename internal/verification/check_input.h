// What a person sends to record a check, or to change the check interval,
// and its validation. Every field is bounded; a failure is one short text
// for the person who sent it ("size out of range: ..."). Pure functions;
// thread-safe.

#ifndef LINETALLY_INTERNAL_VERIFICATION_CHECK_INPUT_H_
#define LINETALLY_INTERNAL_VERIFICATION_CHECK_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/verification/check_record.h"
#include "internal/verification/device_kind.h"

namespace linetally::verification {

// Test piece sizes a certified piece comes in.
inline constexpr double kMinPieceMm = 0.1;
inline constexpr double kMaxPieceMm = 50;
// Test weights: above nothing, up to more than any checkweigher carries.
inline constexpr double kMaxWeightGrams = 100000;
// A tolerance larger than this is no check of a weight.
inline constexpr double kMaxToleranceGrams = 10000;
inline constexpr size_t kMaxNameChars = 64;
inline constexpr size_t kMaxNoteChars = 500;
// The check interval a person may set.
inline constexpr int64_t kMinIntervalMinutes = 5;
inline constexpr int64_t kMaxIntervalMinutes = 480;

struct CheckInput {
  std::string session;  // optional: the session the person had open
  std::vector<TestPiece> pieces;
  std::optional<double> test_weight_g;
  std::optional<double> shown_weight_g;
  std::optional<double> tolerance_g;
  std::string routine;  // "pass", "fail" or empty
  std::string who;
  std::string note;
  std::optional<int64_t> corrects;
  std::string reason;
};

struct IntervalInput {
  std::string session;
  int64_t minutes = 0;
  std::string who;
};

// Decodes a request body. Members are matched by exact name, else without
// regard to case; unknown members are ignored. Error: "invalid request body".
Result<CheckInput> DecodeCheckInput(std::string_view body);
Result<IntervalInput> DecodeIntervalInput(std::string_view body);

// Checks `input` for a device checked as `kind` and fills a record's
// check fields (pieces, weights, routine, outcome, who, note, corrects,
// reason; names and texts trimmed). The error is the text for a 400 answer.
Result<CheckRecord> ValidateCheck(const CheckInput& input, CheckKind kind);
Result<CheckRecord> ValidateInterval(const IntervalInput& input);

}  // namespace linetally::verification

#endif  // LINETALLY_INTERNAL_VERIFICATION_CHECK_INPUT_H_
