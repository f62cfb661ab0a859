// The answers of a simulated LOMA CW3 checkweigher: "Machine?",
// "ProductSettings?", "CurrentStats?", "PackWeights?" and "LastBatch?".

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "tools/lomasim/device_model.h"
#include "tools/lomasim/field_format.h"

namespace linetally::lomasim {
namespace {

// Weights are grams with one decimal, totals too.
std::string grams(double value) { return FormatReal(value, 1); }

// Mean of `count` weights, 0 when there are none, so an empty batch prints 0.
double mean(double sum, int64_t count) { return count > 0 ? sum / static_cast<double>(count) : 0; }

// Sample standard deviation from running sums: weights 44 and 46 give sum 90, sum_sq 4052,
// variance (4052 − 8100/2)/1 = 2 and a result of about 1.414.
double stdDev(double sum, double sum_sq, int64_t count) {
  // Fewer than two weights have no sample deviation.
  if (count < 2) return 0;
  double n = static_cast<double>(count);
  double variance = (sum_sq - sum * sum / n) / (n - 1);
  // A variance that rounding pushes to zero or below prints as 0 rather than taking the square
  // root of a negative number.
  return variance > 0 ? std::sqrt(variance) : 0;
}

// Share of `whole` in percent, 0 when `whole` is 0: 3 of 200 gives 1.5.
double percent(int64_t part, int64_t whole) {
  return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

// Used both as the cost_per_kg setting and to price the giveaway weight.
constexpr double kCostPerKg = 8.5;

}  // namespace

// Exact, case-sensitive match on the whole command; anything else returns nothing, which Answer
// passes on as a command the device does not know.
std::optional<AnswerFields> DeviceModel::cw3Fields(std::string_view command) {
  if (command == "Machine?") return cw3Machine();
  if (command == "ProductSettings?") return cw3ProductSettings();
  if (command == "CurrentStats?") return cw3CurrentStats();
  if (command == "PackWeights?") return cw3PackWeights();
  if (command == "LastBatch?") return cw3LastBatch();
  return std::nullopt;
}

AnswerFields DeviceModel::cw3Machine() {
  auto now = std::chrono::system_clock::now();
  char identity[32];
  // Index 0 gives "CW3-SIM-001"; %03d pads to at least three digits, and even the widest int still
  // fits the 32-byte buffer.
  std::snprintf(identity, sizeof(identity), "CW3-SIM-%03d", index_ + 1);
  // Fields are placed by position as the trailing comments number them; lane alternates between 1
  // and 2 with the index, and date and time come from the wall clock at the moment of the answer.
  return AnswerFields{"machine=",
                      {
                          "CW3",                                  // 0 machine_type
                          identity,                               // 1 identity
                          FormatDate(now),                        // 2 date
                          FormatTime(now),                        // 3 time
                          FormatInteger(1 + index_ % 2),          // 4 lane
                          "1",                                    // 5 machine_status
                          "3.4.2",                                // 6 cw_sw_version
                          "4.12.3",                               // 7 iq_sw_version
                          "2.1",                                  // 8 protocol_version
                          FormatReal(2.5, 1),                     // 9 t1t2_limit
                          "826",                                  // 10 currency
                      }};
}

AnswerFields DeviceModel::cw3ProductSettings() {
  // Every limit comes from the values the constructor derived from the product's nominal weight,
  // printed in grams with one decimal.
  std::vector<std::string> fields = {
      FormatInteger(product_number_),  // 0 product_number
      product_name_,                   // 1 product_name
      batch_code_,                     // 2 batch_code
      "1",                             // 3 weight_mode
      "AVERAGE",                       // 4 inspection_mode
      grams(tare_),                    // 5 tare
      grams(tu2_),                     // 6 tu2
      grams(low_reject_),              // 7 low_reject
      grams(tu1_),                     // 8 tu1
      grams(nominal_),                 // 9 nominal
      "true",                          // 10 high_reject_enabled
      grams(high_reject_),             // 11 high_reject
      "false",                         // 12 servo_enabled
      FormatReal(kCostPerKg, 2),       // 13 cost_per_kg
      FormatReal(0, 2),                // 14 servo_offset
      FormatInteger(kPacksPerMinute),  // 15 pack_rate
  };
  // With value_first, positions 10 and 11 and positions 12 and 13 trade places, so each pair goes
  // out in the opposite order while the prefix stays the same.
  if (modes_.value_first) {
    std::swap(fields[10], fields[11]);
    std::swap(fields[12], fields[13]);
  }
  return AnswerFields{"productsettings=", std::move(fields)};
}

// Reports current_, the batch that producePacks keeps adding to, so the numbers differ between two
// polls.
AnswerFields DeviceModel::cw3CurrentStats() {
  const BatchStats& b = current_;
  // The rejected count includes metal and misweigh rejects, which weighPack never sees.
  int64_t total = b.packs_accepted + b.packs_rejected;
  // Giveaway is the accepted weight above nominal: 100 accepted packs of 45 g weighing 4536 g give
  // 36 g, 0.8% and a cost of 36 / 1000 × 8.5 = 0.31.
  double giveaway_weight = b.weight_accepted - static_cast<double>(b.packs_accepted) * nominal_;
  // With no accepted packs the percent is 0 rather than a division by zero; accepted packs that
  // average below nominal give a negative giveaway weight, percent and cost.
  double giveaway_percent =
      b.packs_accepted > 0 ? 100.0 * giveaway_weight /
                                 (static_cast<double>(b.packs_accepted) * nominal_)
                           : 0;
  // Field 3 is the mean weight; mean and deviation count accepted, low-reject and above-high
  // packs, which together are every pack weighPack took into sum and sum_sq.
  return AnswerFields{
      "currentstats=",
      {
          FormatInteger(b.batch_number),                              // 0 batch_number
          FormatTime(b.start),                                        // 1 start_time
          FormatDate(b.start),                                        // 2 start_date
          FormatReal(mean(b.sum, b.packs_accepted + b.packs_low_reject + b.packs_above_high), 2),
          FormatReal(stdDev(b.sum, b.sum_sq,
                            b.packs_accepted + b.packs_low_reject + b.packs_above_high),
                     3),                                              // 4 std_dev
          FormatInteger(b.packs_accepted),                            // 5 packs_accepted
          grams(b.weight_accepted),                                   // 6 weight_accepted
          FormatInteger(b.packs_rejected),                            // 7 packs_rejected_total
          grams(b.weight_rejected),                                   // 8 weight_rejected_total
          FormatInteger(b.packs_under_t2),                            // 9 packs_under_t2
          grams(b.weight_under_t2),                                   // 10 weight_under_t2
          FormatInteger(b.packs_low_reject),                          // 11 packs_low_reject
          grams(b.weight_low_reject),                                 // 12 weight_low_reject
          FormatInteger(b.packs_under_t1),                            // 13 packs_under_t1
          grams(b.weight_under_t1),                                   // 14 weight_under_t1
          FormatInteger(b.packs_accepted_under_t1),                   // 15
          grams(b.weight_accepted_under_t1),                          // 16
          FormatInteger(b.packs_nominal_to_t1),                       // 17
          grams(b.weight_nominal_to_t1),                              // 18
          FormatInteger(b.packs_nominal_to_high),                     // 19
          grams(b.weight_nominal_to_high),                            // 20
          FormatInteger(b.packs_above_high),                          // 21 packs_above_high
          grams(b.weight_above_high),                                 // 22 weight_above_high
          FormatReal(percent(b.packs_under_t1, total), 2),            // 23 t1t2_percent
          "0",                                                        // 24 amc_count
          grams(0),                                                   // 25 amc_weight
          FormatInteger(b.misweigh_rejects),                          // 26 misweigh_rejects
          FormatInteger(b.metal_count),                               // 27 metal_count
          FormatReal(giveaway_percent, 2),                            // 28 giveaway_percent
          FormatReal(giveaway_weight / 1000.0 * kCostPerKg, 2),       // 29 giveaway_cost
          grams(giveaway_weight),                                     // 30 giveaway_weight
      }};
}

AnswerFields DeviceModel::cw3PackWeights() {
  // The EMPTY marker replaces every weight when that mode is set.
  if (modes_.pack_weights_empty) return AnswerFields{"packweights=", {"EMPTY"}};
  // The most recent weights, newest first.
  std::vector<std::string> fields;
  // At most the ten weights producePacks keeps; with none, the answer is the prefix alone.
  fields.reserve(recent_weights_.size());
  // Walking the deque backwards puts the newest weight, kept at the back, first.
  for (auto it = recent_weights_.rbegin(); it != recent_weights_.rend(); ++it) {
    fields.push_back(grams(*it));
  }
  return AnswerFields{"packweights=", std::move(fields)};
}

AnswerFields DeviceModel::cw3LastBatch() {
  // The empty marker stands alone: "lastbatch=#" leaves exactly "#" once the
  // prefix is taken off.
  if (modes_.last_batch_empty) return AnswerFields{"lastbatch=", {"#"}};
  // Reports last_, which only the constructor fills and production never changes, although the
  // limits in the fields come from the current product settings.
  const BatchStats& b = last_;
  // The packs weighPack took into sum; for the constructor's batch these are all 7200.
  int64_t weighed = b.packs_accepted + b.packs_low_reject + b.packs_above_high;
  int64_t total = b.packs_accepted + b.packs_rejected;
  double giveaway_weight = b.weight_accepted - static_cast<double>(b.packs_accepted) * nominal_;
  // Same giveaway formula as cw3CurrentStats; with no accepted packs the percent is 0 instead of a
  // division by zero.
  double giveaway_percent =
      b.packs_accepted > 0 ? 100.0 * giveaway_weight /
                                 (static_cast<double>(b.packs_accepted) * nominal_)
                           : 0;
  // Fields 9 to 15 repeat the product limits, and field 44 is 1.5 × std_dev_, which is 0.81 for a
  // 45 g product whose std_dev_ is 0.54.
  std::vector<std::string> fields = {
      FormatInteger(b.batch_number),                         // 0 batch_number
      FormatInteger(product_number_),                        // 1 product_number
      product_name_,                                         // 2 product_name
      batch_code_,                                           // 3 batch_code
      "1",                                                   // 4 weighing_mode
      FormatTime(b.start),                                   // 5 batch_start_time
      FormatDate(b.start),                                   // 6 batch_start_date
      FormatTime(b.end),                                     // 7 batch_end_time
      FormatDate(b.end),                                     // 8 batch_end_date
      grams(tare_),                                          // 9 tare
      grams(tu2_),                                           // 10 tu2
      grams(low_reject_),                                    // 11 low_reject
      grams(tu1_),                                           // 12 tu1
      grams(nominal_),                                       // 13 nominal
      "true",                                                // 14 high_reject_enabled
      grams(high_reject_),                                   // 15 high_reject
      FormatReal(mean(b.sum, weighed), 2),                   // 16 mean_weight
      FormatReal(stdDev(b.sum, b.sum_sq, weighed), 3),       // 17 std_dev
      FormatReal(giveaway_percent, 2),                       // 18 giveaway_percent
      FormatReal(percent(b.packs_under_t1, total), 2),       // 19 t1t2_percent
      FormatInteger(b.packs_accepted),                       // 20 total_accept_count
      grams(b.weight_accepted),                              // 21 total_accept_weight
      FormatInteger(b.packs_rejected),                       // 22 total_reject_count
      grams(b.weight_rejected),                              // 23 total_reject_weight
      FormatInteger(b.packs_under_t2),                       // 24 packs_under_t2
      grams(b.weight_under_t2),                              // 25 weight_under_t2
      FormatInteger(b.packs_low_reject),                     // 26 packs_low_reject
      grams(b.weight_low_reject),                            // 27 weight_low_reject
      FormatInteger(b.packs_under_t1),                       // 28 packs_under_t1
      grams(b.weight_under_t1),                              // 29 weight_under_t1
      FormatInteger(b.packs_accepted_under_t1),              // 30 packs_accepted_under_t1
      grams(b.weight_accepted_under_t1),                     // 31 weight_accepted_under_t1
      FormatInteger(b.packs_nominal_to_t1),                  // 32 packs_nominal_to_t1
      grams(b.weight_nominal_to_t1),                         // 33 weight_nominal_to_t1
      FormatInteger(b.packs_nominal_to_high),                // 34 packs_nominal_to_high
      grams(b.weight_nominal_to_high),                       // 35 weight_nominal_to_high
      FormatInteger(b.packs_above_high),                     // 36 packs_above_high
      grams(b.weight_above_high),                            // 37 weight_above_high
      "0",                                                   // 38 amc_count
      grams(0),                                              // 39 amc_weight
      FormatInteger(b.misweigh_rejects),                     // 40 misweigh_rejects
      FormatInteger(b.metal_count),                          // 41 metal_count
      FormatReal(giveaway_weight / 1000.0 * kCostPerKg, 2),  // 42 giveaway_cost
      grams(giveaway_weight),                                // 43 giveaway_weight
      FormatReal(1.5 * std_dev_, 2),                         // 44 tne
      "12",                                                  // 45 avg_resultant_good
  };
  // Only the high_reject_enabled flag and the high_reject value trade places here; this answer has
  // no servo fields.
  if (modes_.value_first) std::swap(fields[14], fields[15]);
  return AnswerFields{"lastbatch=", std::move(fields)};
}

}  // namespace linetally::lomasim
