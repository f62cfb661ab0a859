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

bool IsTestPiece(std::string_view piece) {
  return piece == "ferrous" || piece == "non_ferrous" || piece == "stainless";
}

}  // namespace linetally::verification
