// The LOMA IQ4 metal detector: its command set and its device type.

#include <utility>

#include "internal/base/device_port.h"
#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/device_type.h"
#include "plugins/lomadata/fields.h"

namespace lomadata {

namespace {

// Names and value types of the general answer in position order. Field i of a normalised answer
// takes the name at index i, so this order must follow the answer's layout.
const std::vector<FieldSpec> kGeneralFields = {
    {"head_type", FieldTypeText},
    {"machine_id", FieldTypeText},
    {"machine_status", FieldTypeText},
    {"machine_datetime", FieldTypeText},
    {"head_software", FieldTypeText},
    {"gui_software", FieldTypeText},
    {"protocol_version", FieldTypeText},
    {"report_options", FieldTypeText},
    {"speed_mode", FieldTypeInteger},
    {"pec_enabled", FieldTypeInteger},
    {"pvs_system", FieldTypeInteger},
    {"pvs_product", FieldTypeInteger},
    {"tracker_system", FieldTypeInteger},
    {"tracker_product", FieldTypeInteger},
    {"product_number", FieldTypeInteger},
    {"product_name", FieldTypeText},
    {"threshold", FieldTypeInteger},
    {"compensation", FieldTypeInteger},
    {"phase_angle", FieldTypeInteger},
    {"head_drive", FieldTypeInteger},
    {"head_p_gain", FieldTypeInteger},
    {"head_q_gain", FieldTypeInteger},
    {"head_rf_gain", FieldTypeInteger},
    {"frequency", FieldTypeText},
    {"working_mode", FieldTypeInteger},
    {"reject_delay", FieldTypeInteger},
    {"reject_dwell", FieldTypeInteger},
    {"dwell_units", FieldTypeInteger},
    {"heartbeat", FieldTypeInteger},
    {"trace_code", FieldTypeText},
    {"accept_count", FieldTypeInteger},
    {"reject_count", FieldTypeInteger},
    {"max_resultant_all", FieldTypeInteger},
    {"avg_resultant_all", FieldTypeInteger},
    {"avg_resultant_good", FieldTypeInteger},
    {"current_resultant", FieldTypeInteger},
};

// Equals the number of entries in kGeneralFields; normalizeGeneralFields builds aligned lists of
// exactly this length.
constexpr size_t kGeneralFieldCount = 36;
// Index of protocol_version in kGeneralFields.
constexpr size_t kProtocolVersionField = 6;

// Positions that answers of protocol version below 1.6 do not carry.
bool isMissingBefore16(size_t position) {
  // In kGeneralFields these indices are report_options, speed_mode, dwell_units and trace_code.
  return position == 7 || position == 8 || position == 27 || position == 29;
}

}  // namespace

std::vector<CommandConfig> DefaultIQ4Commands() {
  // general carries field names, the normaliser and a minimum of 32, which equals 36 less the four
  // positions isMissingBefore16 names. contaminants carries none of these.
  return {
      CommandConfig{.Name = "general",
                    .Command = "10C",
                    .ResponsePrefix = "30C",
                    .FieldSpecs = &kGeneralFields,
                    .MinFields = 32,
                    .EmptyMarker = "",
                    .NormalizeFields = normalizeGeneralFields},
      CommandConfig{.Name = "contaminants",
                    .Command = "105",
                    .ResponsePrefix = "305",
                    .FieldSpecs = nullptr,
                    .MinFields = 0,
                    .EmptyMarker = "",
                    .NormalizeFields = nullptr},
  };
}

const DeviceType& IQ4DeviceType() {
  // Built on first call and kept for the program's life. The table, chart, report and header
  // entries refer to commands and fields by their name strings, so renaming anything in
  // kGeneralFields or DefaultIQ4Commands means updating those strings here.
  static const DeviceType type{
      .code = "iq4",
      .short_label = "Metal Detector",
      .long_label = "Metal Detector (LOMA IQ4)",
      .log_label = "Metal Detector (IQ4)",
      .commands = DefaultIQ4Commands,
      .default_port = linetally::kDefaultDevicePort,
      .checksum_default = false,
      .checksum_settable = false,
      .value_table = {{"general",
                       {{"product_name", "Product"},
                        {"accept_count", "Accepts"},
                        {"reject_count", "Rejects"},
                        {"current_resultant", "Signal"},
                        {"threshold", "Threshold"},
                        {"machine_status", "Machine Status"},
                        {"machine_id", "Machine ID"},
                        {"frequency", "Frequency"}}},
                      {"contaminants", {}}},
      .chart = {.point_command = "general",
                .value = "current_resultant",
                .average = "avg_resultant_all",
                .reject_counter = "reject_count",
                .limits_command = "general",
                .limits = {"threshold"}},
      .report = {.poll_command = "general",
                 .product_field = "product_name",
                 .batch_field = "batch_code",
                 .counters_command = "general",
                 .accepted = {"accepts", "accept_count"},
                 .rejected = {"rejects", "reject_count"},
                 .rejects_per_1000 = false,
                 .ranges = {},
                 .highest = {"highest_signal", "current_resultant"},
                 // Per record: date, time, product number, signal, outcome.
                 .reject_log_command = "contaminants",
                 .reject_log_record_fields = 5,
                 .reject_log_headings = {"Date", "Time", "Product no.", "Signal", "Outcome"},
                 .header = {{"general", "machine_id", "Machine ID"},
                            {"general", "head_type", "Head type"},
                            {"general", "head_software", "Head software"},
                            {"general", "gui_software", "Panel software"},
                            {"general", "product_number", "Product number"},
                            {"general", "threshold", "Reject threshold (signal)"},
                            {"general", "frequency", "Frequency"}}},
      .verification = TestPieceChecks(),
  };
  return type;
}

std::vector<std::string> normalizeGeneralFields(std::vector<std::string> fields) {
  // Six or fewer fields hold no version to read, and 36 or more already fill every position, so
  // both cases pass through unchanged.
  if (fields.size() <= kProtocolVersionField || fields.size() >= kGeneralFieldCount) return fields;
  std::optional<double> version = ParseFloat64(fields[kProtocolVersionField]);
  // A version that is not a number (nan) is not 1.6 or greater and proceeds.
  if (!version || *version >= 1.6) return fields;

  // Older answers are spread over 36 positions. Example with 32 fields and version 1.5: inputs 0-6
  // fill positions 0-6 and positions 7 and 8 stay empty. Inputs 7-24 then fill 9-26, 27 stays
  // empty, input 25 fills 28, 29 stays empty, and inputs 26-31 fill 30-35.
  std::vector<std::string> aligned(kGeneralFieldCount);
  size_t next_input = 0;
  for (size_t position = 0; position < kGeneralFieldCount; ++position) {
    if (isMissingBefore16(position)) continue;
    // With fewer than 32 inputs the trailing positions stay empty; with 33 to 35 the inputs beyond
    // the 32 filled positions are never copied.
    if (next_input < fields.size()) aligned[position] = std::move(fields[next_input++]);
  }
  return aligned;
}

}  // namespace lomadata
