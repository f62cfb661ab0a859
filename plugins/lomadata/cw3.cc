// The LOMA CW3 checkweigher: its command set and its device type.

#include <utility>

#include "internal/base/device_port.h"
#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/device_type.h"
#include "plugins/lomadata/fields.h"

namespace lomadata {

namespace {

// Machine answer fields, named by their position in the answer in this order. The table has 11
// entries against the command's MinFields of 10: t1t2_limit sits at index 9 and currency at index
// 10.
const std::vector<FieldSpec> kMachineFields = {
    {"machine_type", FieldTypeText},
    {"identity", FieldTypeText},
    {"date", FieldTypeDate},
    {"time", FieldTypeTime},
    {"lane", FieldTypeInteger},
    {"machine_status", FieldTypeInteger},
    {"cw_sw_version", FieldTypeText},
    {"iq_sw_version", FieldTypeText},
    {"protocol_version", FieldTypeText},
    {"t1t2_limit", FieldTypeReal},
    {"currency", FieldTypeInteger},
};

// Product settings in answer order: 16 entries, matching MinFields 16. Indexes 10 to 13
// (high_reject_enabled, high_reject, servo_enabled, cost_per_kg) are the ones
// normalizeCW3ProductSettings reorders, so moving an entry here means changing those indexes too.
const std::vector<FieldSpec> kProductSettingsFields = {
    {"product_number", FieldTypeInteger},
    {"product_name", FieldTypeText},
    {"batch_code", FieldTypeText},
    {"weight_mode", FieldTypeInteger},
    {"inspection_mode", FieldTypeText},
    {"tare", FieldTypeReal},
    {"tu2", FieldTypeReal},
    {"low_reject", FieldTypeReal},
    {"tu1", FieldTypeReal},
    {"nominal", FieldTypeReal},
    {"high_reject_enabled", FieldTypeText},
    {"high_reject", FieldTypeReal},
    {"servo_enabled", FieldTypeText},
    {"cost_per_kg", FieldTypeReal},
    {"servo_offset", FieldTypeReal},
    {"pack_rate", FieldTypeInteger},
};

// Running counters of the batch in production: 31 entries against MinFields 28. Here start_time
// comes before start_date, the reverse of the machine table. The value table, chart, report and
// verification below name fields by these keys, such as mean_weight, packs_rejected_total and
// packs_under_t1.
const std::vector<FieldSpec> kCurrentStatsFields = {
    {"batch_number", FieldTypeInteger},
    {"start_time", FieldTypeTime},
    {"start_date", FieldTypeDate},
    {"mean_weight", FieldTypeReal},
    {"std_dev", FieldTypeReal},
    {"packs_accepted", FieldTypeInteger},
    {"weight_accepted", FieldTypeReal},
    {"packs_rejected_total", FieldTypeInteger},
    {"weight_rejected_total", FieldTypeReal},
    {"packs_under_t2", FieldTypeInteger},
    {"weight_under_t2", FieldTypeReal},
    {"packs_low_reject", FieldTypeInteger},
    {"weight_low_reject", FieldTypeReal},
    {"packs_under_t1", FieldTypeInteger},
    {"weight_under_t1", FieldTypeReal},
    {"packs_accepted_under_t1", FieldTypeInteger},
    {"weight_accepted_under_t1", FieldTypeReal},
    {"packs_nominal_to_t1", FieldTypeInteger},
    {"weight_nominal_to_t1", FieldTypeReal},
    {"packs_nominal_to_high", FieldTypeInteger},
    {"weight_nominal_to_high", FieldTypeReal},
    {"packs_above_high", FieldTypeInteger},
    {"weight_above_high", FieldTypeReal},
    {"t1t2_percent", FieldTypeReal},
    {"amc_count", FieldTypeInteger},
    {"amc_weight", FieldTypeReal},
    {"misweigh_rejects", FieldTypeInteger},
    {"metal_count", FieldTypeInteger},
    {"giveaway_percent", FieldTypeReal},
    {"giveaway_cost", FieldTypeReal},
    {"giveaway_weight", FieldTypeReal},
};

// The last completed batch: 46 entries against MinFields 42. Index 14 is high_reject_enabled and
// index 15 is high_reject, the pair normalizeCW3LastBatch reorders. total_accept_count and
// total_reject_count feed the completed-batch verification counters.
const std::vector<FieldSpec> kLastBatchFields = {
    {"batch_number", FieldTypeInteger},
    {"product_number", FieldTypeInteger},
    {"product_name", FieldTypeText},
    {"batch_code", FieldTypeText},
    {"weighing_mode", FieldTypeInteger},
    {"batch_start_time", FieldTypeTime},
    {"batch_start_date", FieldTypeDate},
    {"batch_end_time", FieldTypeTime},
    {"batch_end_date", FieldTypeDate},
    {"tare", FieldTypeReal},
    {"tu2", FieldTypeReal},
    {"low_reject", FieldTypeReal},
    {"tu1", FieldTypeReal},
    {"nominal", FieldTypeReal},
    {"high_reject_enabled", FieldTypeText},
    {"high_reject", FieldTypeReal},
    {"mean_weight", FieldTypeReal},
    {"std_dev", FieldTypeReal},
    {"giveaway_percent", FieldTypeReal},
    {"t1t2_percent", FieldTypeReal},
    {"total_accept_count", FieldTypeInteger},
    {"total_accept_weight", FieldTypeReal},
    {"total_reject_count", FieldTypeInteger},
    {"total_reject_weight", FieldTypeReal},
    {"packs_under_t2", FieldTypeInteger},
    {"weight_under_t2", FieldTypeReal},
    {"packs_low_reject", FieldTypeInteger},
    {"weight_low_reject", FieldTypeReal},
    {"packs_under_t1", FieldTypeInteger},
    {"weight_under_t1", FieldTypeReal},
    {"packs_accepted_under_t1", FieldTypeInteger},
    {"weight_accepted_under_t1", FieldTypeReal},
    {"packs_nominal_to_t1", FieldTypeInteger},
    {"weight_nominal_to_t1", FieldTypeReal},
    {"packs_nominal_to_high", FieldTypeInteger},
    {"weight_nominal_to_high", FieldTypeReal},
    {"packs_above_high", FieldTypeInteger},
    {"weight_above_high", FieldTypeReal},
    {"amc_count", FieldTypeInteger},
    {"amc_weight", FieldTypeReal},
    {"misweigh_rejects", FieldTypeInteger},
    {"metal_count", FieldTypeInteger},
    {"giveaway_cost", FieldTypeReal},
    {"giveaway_weight", FieldTypeReal},
    {"tne", FieldTypeReal},
    {"avg_resultant_good", FieldTypeInteger},
};

// Exact, case-sensitive match: "True", "1" or " true" are not flag words, so a field like that
// makes the normalizers below swap.
bool isFlagWord(const std::string& field) { return field == "true" || field == "false"; }

}  // namespace

// Commands in poll order. machine stays first because the report takes its poll_command, machine,
// to be the command each successful poll answers first. pack_weights has no field table, so
// ExportColumns gives it no columns. last_batch alone has the marker "#", the case in which
// executeCommand yields no field map.
std::vector<CommandConfig> DefaultCW3Commands() {
  // Each call builds a new vector. The field tables are shared by pointer, not copied.
  return {
      CommandConfig{.Name = "machine",
                    .Command = "Machine?",
                    .ResponsePrefix = "machine=",
                    .FieldSpecs = &kMachineFields,
                    .MinFields = 10,
                    .EmptyMarker = "",
                    .NormalizeFields = nullptr},
      CommandConfig{.Name = "product_settings",
                    .Command = "ProductSettings?",
                    .ResponsePrefix = "productsettings=",
                    .FieldSpecs = &kProductSettingsFields,
                    .MinFields = 16,
                    .EmptyMarker = "",
                    .NormalizeFields = normalizeCW3ProductSettings},
      CommandConfig{.Name = "current_stats",
                    .Command = "CurrentStats?",
                    .ResponsePrefix = "currentstats=",
                    .FieldSpecs = &kCurrentStatsFields,
                    .MinFields = 28,
                    .EmptyMarker = "",
                    .NormalizeFields = nullptr},
      CommandConfig{.Name = "pack_weights",
                    .Command = "PackWeights?",
                    .ResponsePrefix = "packweights=",
                    .FieldSpecs = nullptr,
                    .MinFields = 0,
                    .EmptyMarker = "",
                    .NormalizeFields = nullptr},
      CommandConfig{.Name = "last_batch",
                    .Command = "LastBatch?",
                    .ResponsePrefix = "lastbatch=",
                    .FieldSpecs = &kLastBatchFields,
                    .MinFields = 42,
                    .EmptyMarker = "#",
                    .NormalizeFields = normalizeCW3LastBatch},
  };
}

// The CW3 descriptor. Every command and field key below names an entry of DefaultCW3Commands or of
// its field tables.
const DeviceType& CW3DeviceType() {
  // Initialised once on first call, which the language makes thread-safe. The chart limits and the
  // verification nominal come from product_settings. running.nominal is left empty because
  // current_stats has no nominal field, while completed.nominal reads last_batch's own nominal.
  static const DeviceType type{
      .code = "cw3",
      .short_label = "Checkweigher",
      .long_label = "Checkweigher (LOMA CW3)",
      .log_label = "Checkweigher (CW3)",
      .commands = DefaultCW3Commands,
      .default_port = linetally::kDefaultDevicePort,
      // A CW3 may put a checksum byte on every frame (its factory
      // setting) or not; a session starts without, and the connection test
      // finds out which.
      .checksum_default = false,
      .checksum_settable = true,
      .value_table = {{"current_stats",
                       {{"batch_number", "Batch"},
                        {"packs_accepted", "Accepted"},
                        {"packs_rejected_total", "Rejected"},
                        {"mean_weight", "Mean Weight (g)"},
                        {"std_dev", "Std Dev (g)"},
                        {"t1t2_percent", "T1T2 %"},
                        {"metal_count", "Metal Rejects"},
                        {"misweigh_rejects", "Misweigh Rejects"}}},
                      {"machine", {{"identity", "Machine"}, {"machine_status", "Status"}}},
                      {"product_settings",
                       {{"product_name", "Product"},
                        {"nominal", "Nominal (g)"},
                        {"low_reject", "Low Reject (g)"},
                        {"high_reject", "High Reject (g)"},
                        {"batch_code", "Batch Code"}}}},
      .chart = {.point_command = "current_stats",
                .value = "mean_weight",
                .average = "",
                .reject_counter = "packs_rejected_total",
                .limits_command = "product_settings",
                .limits = {"nominal", "low_reject", "high_reject"}},
      .report = {.poll_command = "machine",
                 .product_field = "product_name",
                 .batch_field = "batch_code",
                 .counters_command = "current_stats",
                 .accepted = {"accepted", "packs_accepted"},
                 .rejected = {"rejected", "packs_rejected_total"},
                 .rejects_per_1000 = true,
                 .ranges = {{"mean_weight", "mean_weight"},
                            {"std_dev", "std_dev"},
                            {"t1t2_percent", "t1t2_percent"}},
                 .highest = {},
                 .reject_log_command = "",
                 .reject_log_record_fields = 0,
                 .reject_log_headings = {},
                 .header = {{"machine", "identity", "Machine ID"},
                            {"machine", "machine_type", "Machine type"},
                            {"machine", "cw_sw_version", "Weigher software"},
                            {"product_settings", "product_number", "Product number"},
                            {"product_settings", "nominal", "Nominal (g)"},
                            {"product_settings", "tu1", "T1 (g)"},
                            {"product_settings", "tu2", "T2 (g)"},
                            {"product_settings", "low_reject", "Low reject limit (g)"},
                            {"product_settings", "high_reject", "High reject limit (g)"},
                            {"machine", "t1t2_limit", "Packs under T1 allowed (%)"}}},
      .verification = {.check = VerificationFields::Check::kTestWeight,
                       .mean_field = "mean_weight",
                       .batch_field = "batch_number",
                       .settings_command = "product_settings",
                       .nominal_field = "nominal",
                       .running = {.command = "current_stats",
                                   .batch = "batch_number",
                                   .accepted = "packs_accepted",
                                   .rejected = "packs_rejected_total",
                                   .under_t1 = "packs_under_t1",
                                   .under_t2 = "packs_under_t2",
                                   .mean = "mean_weight",
                                   .nominal = ""},
                       .completed = {.command = "last_batch",
                                     .batch = "batch_number",
                                     .accepted = "total_accept_count",
                                     .rejected = "total_reject_count",
                                     .under_t1 = "packs_under_t1",
                                     .under_t2 = "packs_under_t2",
                                     .mean = "mean_weight",
                                     .nominal = "nominal"},
                       .t1_limit_command = "machine",
                       .t1_limit_field = "t1t2_limit"},
  };
  // Returns the static itself, so the address stays valid for the program's life; device_type.cc
  // stores it in its list of known types.
  return type;
}

// Reorders a product settings answer whose flags and values arrive swapped, so that each value
// lands under its table name. Only fields[10] decides: when it is not "true" or "false", both
// pairs 10/11 and 12/13 are swapped, whatever fields[12] holds.
std::vector<std::string> normalizeCW3ProductSettings(std::vector<std::string> fields) {
  // With fewer than 14 fields index 13 is missing, so the answer is returned as received. Example:
  // fields 10 to 13 "250.0", "true", "1.25", "false" become "true", "250.0", "false", "1.25".
  if (fields.size() < 14 || isFlagWord(fields[10])) return fields;
  std::swap(fields[10], fields[11]);
  // Swapped only together with the 10/11 pair, never on its own.
  std::swap(fields[12], fields[13]);
  return fields;
}

// The same reordering for a last batch answer, on the single pair high_reject_enabled (14) and
// high_reject (15).
std::vector<std::string> normalizeCW3LastBatch(std::vector<std::string> fields) {
  // With fewer than 16 fields index 15 is missing, so nothing is touched, and with "true" or
  // "false" already at 14 the order is kept. Example: 14 "310.0" and 15 "false" become 14 "false"
  // and 15 "310.0".
  if (fields.size() < 16 || isFlagWord(fields[14])) return fields;
  std::swap(fields[14], fields[15]);
  return fields;
}

}  // namespace lomadata
