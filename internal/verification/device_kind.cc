/*
 * Maps a device type code to how its checks are done and to the answers and fields that carry its
 * figures, by looking the code up in the lomadata device type table. Each function does its own
 * lookup. An unknown code gives no kind, empty fields or empty commands, which callers read as the
 * device having no such answer.
 */
#include "internal/verification/device_kind.h"

#include "plugins/lomadata/device_type.h"

namespace linetally::verification {
namespace {

// Copies the descriptor's command and field names as they are; an empty name stays empty and marks
// that answer or field as absent.
BatchCounterFields batch(const lomadata::VerificationFields::BatchCounters& b) {
  return BatchCounterFields{.command = b.command,
                            .batch = b.batch,
                            .accepted = b.accepted,
                            .rejected = b.rejected,
                            .under_t1 = b.under_t1,
                            .under_t2 = b.under_t2,
                            .mean = b.mean,
                            .nominal = b.nominal};
}

}  // namespace

std::optional<CheckKind> CheckKindFor(std::string_view type_code) {
  const lomadata::DeviceType* type = lomadata::FindDeviceType(type_code);
  if (type == nullptr) return std::nullopt;
  // Any check other than a test weight is taken as a test-piece check.
  return type->verification.check == lomadata::VerificationFields::Check::kTestWeight
             ? CheckKind::kTestWeight
             : CheckKind::kTestPieces;
}

EvidenceFields EvidenceFor(std::string_view type_code) {
  const lomadata::DeviceType* type = lomadata::FindDeviceType(type_code);
  if (type == nullptr) return {};
  const lomadata::VerificationFields& v = type->verification;
  // The counter answer and its accept and reject fields come from the type's report part; the
  // other fields come from its verification part.
  return EvidenceFields{.counter_command = type->report.counters_command,
                        .accept_field = type->report.accepted.field,
                        .reject_field = type->report.rejected.field,
                        .mean_field = v.mean_field,
                        .batch_field = v.batch_field,
                        .settings_command = v.settings_command,
                        .nominal_field = v.nominal_field};
}

BatchCounterFields RunningBatchFields(std::string_view type_code) {
  const lomadata::DeviceType* type = lomadata::FindDeviceType(type_code);
  return type == nullptr ? BatchCounterFields{} : batch(type->verification.running);
}

BatchCounterFields CompletedBatchFields(std::string_view type_code) {
  const lomadata::DeviceType* type = lomadata::FindDeviceType(type_code);
  return type == nullptr ? BatchCounterFields{} : batch(type->verification.completed);
}

LimitField T1LimitField(std::string_view type_code) {
  const lomadata::DeviceType* type = lomadata::FindDeviceType(type_code);
  if (type == nullptr) return {};
  return LimitField{type->verification.t1_limit_command, type->verification.t1_limit_field};
}

bool IsTestPiece(std::string_view piece) {
  return piece == "ferrous" || piece == "non_ferrous" || piece == "stainless";
}

}  // namespace linetally::verification
