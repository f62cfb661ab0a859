// What a verification check of a device tests, and which of the device's
// answers give its evidence, as the device type's descriptor
// (lomadata::DeviceType) says: the verification record knows device types
// only through it. Pure functions; thread-safe.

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
  std::string_view counter_command;   // the answer with the pack counters
  std::string_view accept_field;      // packs passed by the device
  std::string_view reject_field;      // packs rejected by the device
  std::string_view mean_field;        // mean weight (else empty)
  std::string_view batch_field;       // batch number (else empty)
  std::string_view settings_command;  // the answer with the nominal weight (else empty)
  std::string_view nominal_field;     // nominal weight (else empty)
};

// Where a batch's counters for the average quantity rules are, in one
// answer; an empty command: the type has none.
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

// Nothing for a code no device type has.
std::optional<CheckKind> CheckKindFor(std::string_view type_code);
// Empty fields for a code no device type has.
EvidenceFields EvidenceFor(std::string_view type_code);
BatchCounterFields RunningBatchFields(std::string_view type_code);
BatchCounterFields CompletedBatchFields(std::string_view type_code);
// The answer and field of the share of packs under T1 the device allows.
struct LimitField {
  std::string_view command;
  std::string_view field;
};
LimitField T1LimitField(std::string_view type_code);

// The test pieces a metal detector is checked with, as the record names
// them: "ferrous", "non_ferrous", "stainless".
bool IsTestPiece(std::string_view piece);

}  // namespace linetally::verification

#endif  // LINETALLY_INTERNAL_VERIFICATION_DEVICE_KIND_H_
