#include "internal/verification/device_kind.h"

namespace linetally::verification {

std::optional<CheckKind> CheckKindFor(std::string_view type_code) {
  if (type_code == "iq4") return CheckKind::kTestPieces;
  if (type_code == "cw3") return CheckKind::kTestWeight;
  return std::nullopt;
}

const EvidenceFields& EvidenceFor(CheckKind kind) {
  static constexpr EvidenceFields kMetalDetector{.counter_command = "general",
                                                 .accept_field = "accept_count",
                                                 .reject_field = "reject_count",
                                                 .mean_field = "",
                                                 .batch_field = "",
                                                 .settings_command = "",
                                                 .nominal_field = ""};
  static constexpr EvidenceFields kCheckweigher{.counter_command = "current_stats",
                                                .accept_field = "packs_accepted",
                                                .reject_field = "packs_rejected_total",
                                                .mean_field = "mean_weight",
                                                .batch_field = "batch_number",
                                                .settings_command = "product_settings",
                                                .nominal_field = "nominal"};
  return kind == CheckKind::kTestPieces ? kMetalDetector : kCheckweigher;
}

const BatchCounterFields& RunningBatchFields() {
  static constexpr BatchCounterFields kFields{.command = "current_stats",
                                              .batch = "batch_number",
                                              .accepted = "packs_accepted",
                                              .rejected = "packs_rejected_total",
                                              .under_t1 = "packs_under_t1",
                                              .under_t2 = "packs_under_t2",
                                              .mean = "mean_weight",
                                              .nominal = ""};
  return kFields;
}

const BatchCounterFields& CompletedBatchFields() {
  static constexpr BatchCounterFields kFields{.command = "last_batch",
                                              .batch = "batch_number",
                                              .accepted = "total_accept_count",
                                              .rejected = "total_reject_count",
                                              .under_t1 = "packs_under_t1",
                                              .under_t2 = "packs_under_t2",
                                              .mean = "mean_weight",
                                              .nominal = "nominal"};
  return kFields;
}

bool IsTestPiece(std::string_view piece) {
  return piece == "ferrous" || piece == "non_ferrous" || piece == "stainless";
}

}  // namespace linetally::verification
