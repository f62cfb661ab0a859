// The answers of a simulated LOMA IQ4 metal detector: "10C" (general state,
// prefix "30C") and "105" (recent contaminants, prefix "305").

#include <chrono>
#include <cstdio>

#include "tools/lomasim/device_model.h"
#include "tools/lomasim/field_format.h"

namespace linetally::lomasim {

std::optional<AnswerFields> DeviceModel::iq4Fields(std::string_view command) {
  if (command == "10C") return iq4General();
  if (command == "105") return iq4Contaminants();
  return std::nullopt;
}

AnswerFields DeviceModel::iq4General() {
  ++heartbeat_;
  auto now = std::chrono::system_clock::now();
  char machine_id[32];
  std::snprintf(machine_id, sizeof(machine_id), "IQ4-SIM-%03d", index_ + 1);
  int64_t total = accept_count_ + reject_count_;
  int64_t avg_all = total > 0 ? (resultant_sum_ + reject_count_ * 400) / total : 0;
  int64_t avg_good = accept_count_ > 0 ? resultant_sum_ / accept_count_ : 0;

  // Protocol 1.6 order. answerFields 7, 8, 27 and 29 (report_options, speed_mode,
  // dwell_units, trace_code) came with 1.6; a 1.5 head leaves them out.
  std::vector<std::string> fields = {
      "IQ4",                                           // 0 head_type
      machine_id,                                      // 1 machine_id
      "RUNNING",                                       // 2 machine_status
      FormatDate(now) + " " + FormatTime(now),         // 3 machine_datetime
      "4.12.3",                                        // 4 head_software
      "2.8.1",                                         // 5 gui_software
      modes_.protocol_15 ? "1.5" : "1.6",              // 6 protocol_version
      "FULL",                                          // 7 report_options
      "1",                                             // 8 speed_mode
      "1",                                             // 9 pec_enabled
      "0",                                             // 10 pvs_system
      "0",                                             // 11 pvs_product
      "1",                                             // 12 tracker_system
      "1",                                             // 13 tracker_product
      FormatInteger(product_number_),                  // 14 product_number
      product_name_,                                   // 15 product_name
      "120",                                           // 16 threshold
      "35",                                            // 17 compensation
      "87",                                            // 18 phase_angle
      "3",                                             // 19 head_drive
      "14",                                            // 20 head_p_gain
      "12",                                            // 21 head_q_gain
      "6",                                             // 22 head_rf_gain
      "300kHz",                                        // 23 frequency
      "1",                                             // 24 working_mode
      "450",                                           // 25 reject_delay
      "300",                                           // 26 reject_dwell
      "0",                                             // 27 dwell_units
      FormatInteger(heartbeat_),                       // 28 heartbeat
      "TR" + FormatInteger(product_number_) + "-" + machine_id,  // 29 trace_code
      FormatInteger(accept_count_),                    // 30 accept_count
      FormatInteger(reject_count_),                    // 31 reject_count
      FormatInteger(max_resultant_),                   // 32 max_resultant_all
      FormatInteger(avg_all),                          // 33 avg_resultant_all
      FormatInteger(avg_good),                         // 34 avg_resultant_good
      FormatInteger(current_resultant_),               // 35 current_resultant
  };
  if (modes_.protocol_15) {
    // Erase from the back so the earlier positions stay valid.
    for (size_t position : {29, 27, 8, 7}) fields.erase(fields.begin() + position);
  }
  return AnswerFields{"30C", std::move(fields)};
}

AnswerFields DeviceModel::iq4Contaminants() {
  // The number of records, then per detection (newest first): date, time,
  // product number, signal, and what the reject device did.
  std::vector<std::string> fields;
  fields.reserve(1 + detections_.size() * 5);
  fields.push_back(FormatInteger(static_cast<int64_t>(detections_.size())));
  for (auto it = detections_.rbegin(); it != detections_.rend(); ++it) {
    fields.push_back(FormatDate(it->when));
    fields.push_back(FormatTime(it->when));
    fields.push_back(FormatInteger(product_number_));
    fields.push_back(FormatInteger(it->signal));
    fields.push_back("REJECTED");
  }
  return AnswerFields{"305", std::move(fields)};
}

}  // namespace linetally::lomasim
