// What a verification check of each device type tests, and which of the
// device's answers give its evidence. This is the one place in the
// verification record that knows the device-type codes ("iq4", "cw3") and
// their field names; everything else asks it. Pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_VERIFICATION_DEVICE_KIND_H_
#define LINETALLY_INTERNAL_VERIFICATION_DEVICE_KIND_H_

#include <optional>
#include <string_view>

namespace linetally::verification {

// How a device is checked: a metal detector with certified test pieces, a
// checkweigher with a known test weight or its own check routine.
enum class CheckKind { kTestPieces, kTestWeight };

// The device's answers that carry the figures a check is compared with.
struct EvidenceFields {
  std::string_view counter_command;  // the answer with the pack counters
  std::string_view accept_field;     // packs passed by the device
  std::string_view reject_field;     // packs rejected by the device
  std::string_view mean_field;       // mean weight (checkweigher; else empty)
  std::string_view batch_field;      // batch number (checkweigher; else empty)
  std::string_view settings_command;  // the answer with the nominal weight (else empty)
  std::string_view nominal_field;     // nominal weight (checkweigher; else empty)
};

// Where a checkweigher's answers carry a batch's counters for the average
// quantity rules: the running batch's answer and the completed batch's.
struct BatchCounterFields {
  std::string_view command;
  std::string_view batch;
  std::string_view accepted;
  std::string_view rejected;
  std::string_view under_t1;
  std::string_view under_t2;
  std::string_view mean;
  std::string_view nominal;  // empty: the nominal comes from the settings answer
};
const BatchCounterFields& RunningBatchFields();
const BatchCounterFields& CompletedBatchFields();
// The answer and field of the share of packs under T1 the device allows.
inline constexpr std::string_view kT1LimitCommand = "machine";
inline constexpr std::string_view kT1LimitField = "t1t2_limit";

// Nothing for an unknown code.
std::optional<CheckKind> CheckKindFor(std::string_view type_code);
// Only for a known code.
const EvidenceFields& EvidenceFor(CheckKind kind);

// The test pieces a metal detector is checked with, as the record names
// them: "ferrous", "non_ferrous", "stainless".
bool IsTestPiece(std::string_view piece);

}  // namespace linetally::verification

#endif  // LINETALLY_INTERNAL_VERIFICATION_DEVICE_KIND_H_
