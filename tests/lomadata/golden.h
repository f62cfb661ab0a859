// Answers and expected field maps of a healthy IQ4 and CW3 device, written
// out from the protocol's field tables (independently of the code under test).

#ifndef LINETALLY_TESTS_LOMADATA_GOLDEN_H_
#define LINETALLY_TESTS_LOMADATA_GOLDEN_H_

#include <string>
#include <vector>

namespace lomadata_test {

// One value per position of kGeneralTable, 36 in all. Slot N holds "N" for integer fields and "vN"
// for text fields, so each value names its own position. The one exception is protocol_version in
// slot 6, "1.6", which normalizeGeneralFields leaves alone, so the list passes through with no
// inserted fields.
inline const std::vector<std::string> kGeneralFields = {"v0", "v1", "v2", "v3", "v4", "v5", "1.6", "v7", "8", "9", "10", "11", "12", "13", "14", "v15", "16", "17", "18", "19", "20", "21", "22", "v23", "24", "25", "26", "27", "28", "v29", "30", "31", "32", "33", "34", "35"};

// Eleven values for kMachineTable, one more than the minimum of 10. The scheme is the same, plus
// "N.5" for real fields and fixed date and time strings that fit the dd/mm/yyyy and hh:mm:ss
// shapes the validator accepts.
inline const std::vector<std::string> kMachineFields = {"v0", "v1", "31/01/2024", "07:05:00", "4", "5", "v6", "v7", "v8", "9.5", "10"};

// Sixteen values for kProductSettingsTable. A lowercase flag word in slot 10 keeps
// normalizeCW3ProductSettings from swapping, so table slot N gets value N, and the flags at 10 and
// 12 land on the two text-typed enable fields.
inline const std::vector<std::string> kProductSettingsFields = {"0", "v1", "v2", "3", "v4", "5.5", "6.5", "7.5", "8.5", "9.5", "true", "11.5", "false", "13.5", "14.5", "15"};

// Thirty-one values, one per kCurrentStatsTable entry and three above the minimum of 28. Slot 1 is
// the time and slot 2 the date, the reverse of their order in the machine answer.
inline const std::vector<std::string> kCurrentStatsFields = {"0", "07:05:00", "31/01/2024", "3.5", "4.5", "5", "6.5", "7", "8.5", "9", "10.5", "11", "12.5", "13", "14.5", "15", "16.5", "17", "18.5", "19", "20.5", "21", "22.5", "23.5", "24", "25.5", "26", "27", "28.5", "29.5", "30.5"};

// Forty-six values for kLastBatchTable, against a minimum of 42. "true" in slot 14 puts the flag
// first, so normalizeCW3LastBatch keeps slots 14 and 15 in place and each value stays at its own
// position.
inline const std::vector<std::string> kLastBatchFields = {"0", "1", "v2", "v3", "4", "07:05:00", "31/01/2024", "07:05:00", "31/01/2024", "9.5", "10.5", "11.5", "12.5", "13.5", "true", "15.5", "16.5", "17.5", "18.5", "19.5", "20", "21.5", "22", "23.5", "24", "25.5", "26", "27.5", "28", "29.5", "30", "31.5", "32", "33.5", "34", "35.5", "36", "37.5", "38", "39.5", "40", "41", "42.5", "43.5", "44.5", "45"};

// Field names and types of each named command, position by position.
struct NamedField {
  // The field name as it appears as a key in the expected data JSON.
  const char* name;
  // The type as fieldTypeName spells it: text, integer, real, date or time; expectTable compares
  // these strings.
  const char* type;
};
// Thirty-six entries, matching kGeneralFields and the 36 fields that normalizeGeneralFields
// produces from a 32-field answer. kIQ4DataJSON maps each name here to the kGeneralFields value at
// the same slot, with keys in alphabetical order.
inline const std::vector<NamedField> kGeneralTable = {
    {"head_type", "text"},
    {"machine_id", "text"},
    {"machine_status", "text"},
    {"machine_datetime", "text"},
    {"head_software", "text"},
    {"gui_software", "text"},
    {"protocol_version", "text"},
    {"report_options", "text"},
    {"speed_mode", "integer"},
    {"pec_enabled", "integer"},
    {"pvs_system", "integer"},
    {"pvs_product", "integer"},
    {"tracker_system", "integer"},
    {"tracker_product", "integer"},
    {"product_number", "integer"},
    {"product_name", "text"},
    {"threshold", "integer"},
    {"compensation", "integer"},
    {"phase_angle", "integer"},
    {"head_drive", "integer"},
    {"head_p_gain", "integer"},
    {"head_q_gain", "integer"},
    {"head_rf_gain", "integer"},
    {"frequency", "text"},
    {"working_mode", "integer"},
    {"reject_delay", "integer"},
    {"reject_dwell", "integer"},
    {"dwell_units", "integer"},
    {"heartbeat", "integer"},
    {"trace_code", "text"},
    {"accept_count", "integer"},
    {"reject_count", "integer"},
    {"max_resultant_all", "integer"},
    {"avg_resultant_all", "integer"},
    {"avg_resultant_good", "integer"},
    {"current_resultant", "integer"},
};

// Eleven entries, while the command requires only 10 fields. date and time are the positions whose
// values are checked by shape rather than as numbers.
inline const std::vector<NamedField> kMachineTable = {
    {"machine_type", "text"},
    {"identity", "text"},
    {"date", "date"},
    {"time", "time"},
    {"lane", "integer"},
    {"machine_status", "integer"},
    {"cw_sw_version", "text"},
    {"iq_sw_version", "text"},
    {"protocol_version", "text"},
    {"t1t2_limit", "real"},
    {"currency", "integer"},
};

// The enable flags at 10 (high_reject_enabled) and 12 (servo_enabled) are typed text, so they are
// not validated as numbers; their real-typed partners follow at 11 and 13.
inline const std::vector<NamedField> kProductSettingsTable = {
    {"product_number", "integer"},
    {"product_name", "text"},
    {"batch_code", "text"},
    {"weight_mode", "integer"},
    {"inspection_mode", "text"},
    {"tare", "real"},
    {"tu2", "real"},
    {"low_reject", "real"},
    {"tu1", "real"},
    {"nominal", "real"},
    {"high_reject_enabled", "text"},
    {"high_reject", "real"},
    {"servo_enabled", "text"},
    {"cost_per_kg", "real"},
    {"servo_offset", "real"},
    {"pack_rate", "integer"},
};

// Thirty-one entries. From packs_accepted (slot 5) to weight_above_high (slot 22), integer pack
// counts alternate with real weights.
inline const std::vector<NamedField> kCurrentStatsTable = {
    {"batch_number", "integer"},
    {"start_time", "time"},
    {"start_date", "date"},
    {"mean_weight", "real"},
    {"std_dev", "real"},
    {"packs_accepted", "integer"},
    {"weight_accepted", "real"},
    {"packs_rejected_total", "integer"},
    {"weight_rejected_total", "real"},
    {"packs_under_t2", "integer"},
    {"weight_under_t2", "real"},
    {"packs_low_reject", "integer"},
    {"weight_low_reject", "real"},
    {"packs_under_t1", "integer"},
    {"weight_under_t1", "real"},
    {"packs_accepted_under_t1", "integer"},
    {"weight_accepted_under_t1", "real"},
    {"packs_nominal_to_t1", "integer"},
    {"weight_nominal_to_t1", "real"},
    {"packs_nominal_to_high", "integer"},
    {"weight_nominal_to_high", "real"},
    {"packs_above_high", "integer"},
    {"weight_above_high", "real"},
    {"t1t2_percent", "real"},
    {"amc_count", "integer"},
    {"amc_weight", "real"},
    {"misweigh_rejects", "integer"},
    {"metal_count", "integer"},
    {"giveaway_percent", "real"},
    {"giveaway_cost", "real"},
    {"giveaway_weight", "real"},
};

// Forty-six entries. high_reject_enabled (14) comes before high_reject (15), the order
// normalizeCW3LastBatch leaves them in, and kCW3DataJSON keys every one of these names to the
// kLastBatchFields value at the same slot.
inline const std::vector<NamedField> kLastBatchTable = {
    {"batch_number", "integer"},
    {"product_number", "integer"},
    {"product_name", "text"},
    {"batch_code", "text"},
    {"weighing_mode", "integer"},
    {"batch_start_time", "time"},
    {"batch_start_date", "date"},
    {"batch_end_time", "time"},
    {"batch_end_date", "date"},
    {"tare", "real"},
    {"tu2", "real"},
    {"low_reject", "real"},
    {"tu1", "real"},
    {"nominal", "real"},
    {"high_reject_enabled", "text"},
    {"high_reject", "real"},
    {"mean_weight", "real"},
    {"std_dev", "real"},
    {"giveaway_percent", "real"},
    {"t1t2_percent", "real"},
    {"total_accept_count", "integer"},
    {"total_accept_weight", "real"},
    {"total_reject_count", "integer"},
    {"total_reject_weight", "real"},
    {"packs_under_t2", "integer"},
    {"weight_under_t2", "real"},
    {"packs_low_reject", "integer"},
    {"weight_low_reject", "real"},
    {"packs_under_t1", "integer"},
    {"weight_under_t1", "real"},
    {"packs_accepted_under_t1", "integer"},
    {"weight_accepted_under_t1", "real"},
    {"packs_nominal_to_t1", "integer"},
    {"weight_nominal_to_t1", "real"},
    {"packs_nominal_to_high", "integer"},
    {"weight_nominal_to_high", "real"},
    {"packs_above_high", "integer"},
    {"weight_above_high", "real"},
    {"amc_count", "integer"},
    {"amc_weight", "real"},
    {"misweigh_rejects", "integer"},
    {"metal_count", "integer"},
    {"giveaway_cost", "real"},
    {"giveaway_weight", "real"},
    {"tne", "real"},
    {"avg_resultant_good", "integer"},
};

// "data" member of the IQ4 result (contaminants answering 12 and 3).
inline const std::string kIQ4DataJSON = R"({"contaminants":{"0":"12","1":"3"},"general":{"accept_count":"30","avg_resultant_all":"33","avg_resultant_good":"34","compensation":"17","current_resultant":"35","dwell_units":"27","frequency":"v23","gui_software":"v5","head_drive":"19","head_p_gain":"20","head_q_gain":"21","head_rf_gain":"22","head_software":"v4","head_type":"v0","heartbeat":"28","machine_datetime":"v3","machine_id":"v1","machine_status":"v2","max_resultant_all":"32","pec_enabled":"9","phase_angle":"18","product_name":"v15","product_number":"14","protocol_version":"1.6","pvs_product":"11","pvs_system":"10","reject_count":"31","reject_delay":"25","reject_dwell":"26","report_options":"v7","speed_mode":"8","threshold":"16","trace_code":"v29","tracker_product":"13","tracker_system":"12","working_mode":"24"}})";

// "data" member of the CW3 result (pack_weights answering 101.5, 99.0, 100.2).
inline const std::string kCW3DataJSON = R"({"current_stats":{"amc_count":"24","amc_weight":"25.5","batch_number":"0","giveaway_cost":"29.5","giveaway_percent":"28.5","giveaway_weight":"30.5","mean_weight":"3.5","metal_count":"27","misweigh_rejects":"26","packs_above_high":"21","packs_accepted":"5","packs_accepted_under_t1":"15","packs_low_reject":"11","packs_nominal_to_high":"19","packs_nominal_to_t1":"17","packs_rejected_total":"7","packs_under_t1":"13","packs_under_t2":"9","start_date":"31/01/2024","start_time":"07:05:00","std_dev":"4.5","t1t2_percent":"23.5","weight_above_high":"22.5","weight_accepted":"6.5","weight_accepted_under_t1":"16.5","weight_low_reject":"12.5","weight_nominal_to_high":"20.5","weight_nominal_to_t1":"18.5","weight_rejected_total":"8.5","weight_under_t1":"14.5","weight_under_t2":"10.5"},"last_batch":{"amc_count":"38","amc_weight":"39.5","avg_resultant_good":"45","batch_code":"v3","batch_end_date":"31/01/2024","batch_end_time":"07:05:00","batch_number":"0","batch_start_date":"31/01/2024","batch_start_time":"07:05:00","giveaway_cost":"42.5","giveaway_percent":"18.5","giveaway_weight":"43.5","high_reject":"15.5","high_reject_enabled":"true","low_reject":"11.5","mean_weight":"16.5","metal_count":"41","misweigh_rejects":"40","nominal":"13.5","packs_above_high":"36","packs_accepted_under_t1":"30","packs_low_reject":"26","packs_nominal_to_high":"34","packs_nominal_to_t1":"32","packs_under_t1":"28","packs_under_t2":"24","product_name":"v2","product_number":"1","std_dev":"17.5","t1t2_percent":"19.5","tare":"9.5","tne":"44.5","total_accept_count":"20","total_accept_weight":"21.5","total_reject_count":"22","total_reject_weight":"23.5","tu1":"12.5","tu2":"10.5","weighing_mode":"4","weight_above_high":"37.5","weight_accepted_under_t1":"31.5","weight_low_reject":"27.5","weight_nominal_to_high":"35.5","weight_nominal_to_t1":"33.5","weight_under_t1":"29.5","weight_under_t2":"25.5"},"machine":{"currency":"10","cw_sw_version":"v6","date":"31/01/2024","identity":"v1","iq_sw_version":"v7","lane":"4","machine_status":"5","machine_type":"v0","protocol_version":"v8","t1t2_limit":"9.5","time":"07:05:00"},"pack_weights":{"0":"101.5","1":"99.0","2":"100.2"},"product_settings":{"batch_code":"v2","cost_per_kg":"13.5","high_reject":"11.5","high_reject_enabled":"true","inspection_mode":"v4","low_reject":"7.5","nominal":"9.5","pack_rate":"15","product_name":"v1","product_number":"0","servo_enabled":"false","servo_offset":"14.5","tare":"5.5","tu1":"8.5","tu2":"6.5","weight_mode":"3"}})";

}  // namespace lomadata_test

#endif  // LINETALLY_TESTS_LOMADATA_GOLDEN_H_
