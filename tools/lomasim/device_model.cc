/*
 * Simulates one device, an IQ4 or a CW3, that produces packs at a fixed rate and turns its
 * counters into answer payloads. The constructor picks a product by index, derives the weight
 * limits from its nominal weight and runs production up to the present. Each Answer call first
 * calls advanceTo, which draws packs through producePacks; answerFields then hands the command to
 * the IQ4 or CW3 field builders, and JoinPayload joins the fields into one payload.
 */
#include "tools/lomasim/device_model.h"

#include <algorithm>
#include <cmath>

#include "tools/lomasim/framing.h"

namespace linetally::lomasim {
namespace {

using Clock = std::chrono::system_clock;

// 60000 / 120 = 500 ms between packs.
constexpr auto kPackInterval = std::chrono::milliseconds(60'000 / DeviceModel::kPacksPerMinute);
// Production that has piled up (a device not asked for a long time) is
// simulated up to this many packs; the rest of the time is skipped.
constexpr int64_t kMaxPacksPerAdvance = 100000;
// Caps on the deques: detections_ keeps the newest 5 entries and recent_weights_ the newest 10,
// with the oldest popped from the front.
constexpr size_t kMaxDetections = 5;
constexpr size_t kRecentWeights = 10;

struct Product {
  int64_t number;
  const char* name;
  double nominal;  // grams
};

// Chosen by index modulo 4, so index 5 gets the second product.
constexpr Product kProducts[] = {
    {12, "CHOC BAR 45G", 45.0},
    {7, "OAT BISCUIT 200G", 200.0},
    {31, "MUESLI 500G", 500.0},
    {4, "TEA BAGS 80", 250.0},
};

}  // namespace

// Separators go only between fields, so an answer with no fields is the prefix alone.
std::string JoinPayload(const AnswerFields& answer) {
  std::string payload = answer.prefix;
  for (size_t i = 0; i < answer.fields.size(); ++i) {
    if (i > 0) payload.push_back(kFieldSeparator);
    payload.append(answer.fields[i]);
  }
  return payload;
}

// Seeding from the index gives each index the same random sequence on every run.
DeviceModel::DeviceModel(DeviceType type, int index, const AnswerModes& modes)
    : type_(type),
      index_(index),
      modes_(modes),
      random_(0x10a4u + static_cast<uint64_t>(index)) {
  const Product& product = kProducts[index % std::size(kProducts)];
  product_number_ = product.number;
  product_name_ = product.name;
  nominal_ = product.nominal;
  // For a 45 g product: tu1 44.1, tu2 43.2, low_reject 43.65, high_reject 47.25, tare 2.25 and
  // std_dev 0.54 g.
  tu1_ = nominal_ * 0.98;
  tu2_ = nominal_ * 0.96;
  low_reject_ = nominal_ * 0.97;
  high_reject_ = nominal_ * 1.05;
  tare_ = nominal_ * 0.05;
  std_dev_ = nominal_ * 0.012;

  Clock::time_point now = Clock::now();
  char code[32];
  std::snprintf(code, sizeof(code), "B%03d-%02lld", index + 1,
                static_cast<long long>(product_number_));
  batch_code_ = code;

  // A checkweigher has a finished batch of an hour that ended an hour ago,
  // and the current batch started a quarter of an hour ago.
  if (type_ == DeviceType::kCw3) {
    last_.batch_number = 1000 + index * 10;
    last_.start = now - std::chrono::hours(2);
    last_.end = now - std::chrono::hours(1);
    std::normal_distribution<double> weight(nominal_ * 1.008, std_dev_);
    // 60 × 120 = 7200 packs drawn around 0.8% above nominal, fed straight into last_ without the
    // metal and misweigh draws.
    for (int64_t i = 0; i < 60 * kPacksPerMinute; ++i) weighPack(weight(random_), &last_);
  }

  // For an IQ4, last_ keeps batch number 0, so the current batch is number 1.
  current_.batch_number = last_.batch_number + 1;
  current_.start = now - std::chrono::minutes(15);
  clock_ = current_.start;
  // Fifteen minutes at 500 ms per pack runs 1800 packs before the first answer.
  advanceTo(now);
}

void DeviceModel::advanceTo(Clock::time_point now) {
  int64_t packs = 0;
  // Whole intervals only: 1.3 s since clock_ gives 2 packs and moves clock_ by 1 s, carrying the
  // other 0.3 s over to the next call.
  if (now > clock_) packs = (now - clock_) / kPackInterval;
  if (packs > kMaxPacksPerAdvance) {
    // 100000 packs cover about 13.9 hours; the rest of the gap is dropped by setting clock_ to
    // now.
    packs = kMaxPacksPerAdvance;
    clock_ = now;
  } else if (packs == 0) {
    // Counts grow with every answer, even when asked twice in a moment.
    packs = 1;
    // Each such call moves clock_ a further 500 ms, possibly past now, so these forced packs are
    // taken out of later elapsed time.
    clock_ += kPackInterval;
  } else {
    clock_ += packs * kPackInterval;
  }
  producePacks(packs);
}

void DeviceModel::producePacks(int64_t packs) {
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  if (type_ == DeviceType::kIq4) {
    std::uniform_int_distribution<int64_t> good_signal(2, 40);
    std::uniform_int_distribution<int64_t> metal_signal(150, 900);
    for (int64_t i = 0; i < packs; ++i) {
      // Each pack has a 0.4% chance of a detection, stamped back in time: the last pack of the run
      // is at clock_ and each earlier one 500 ms before it.
      if (chance(random_) < 0.004) {
        ++reject_count_;
        current_resultant_ = metal_signal(random_);
        detections_.push_back({clock_ - (packs - 1 - i) * kPackInterval, current_resultant_});
        if (detections_.size() > kMaxDetections) detections_.pop_front();
      } else {
        ++accept_count_;
        current_resultant_ = good_signal(random_);
        resultant_sum_ += current_resultant_;
      }
      max_resultant_ = std::max(max_resultant_, current_resultant_);
    }
    return;
  }

  std::normal_distribution<double> weight(nominal_ * 1.008, std_dev_);
  for (int64_t i = 0; i < packs; ++i) {
    double w = weight(random_);
    double roll = chance(random_);
    // Rolls below 0.0005 are metal rejects and rolls up to 0.0015 are misweigh rejects; neither
    // goes through weighPack, so they stay out of sum, sum_sq and the weight bands, though their
    // weight still joins recent_weights_.
    if (roll < 0.0005) {
      ++current_.metal_count;
      ++current_.packs_rejected;
      current_.weight_rejected += w;
    } else if (roll < 0.0015) {
      ++current_.misweigh_rejects;
      ++current_.packs_rejected;
      current_.weight_rejected += w;
    } else {
      weighPack(w, &current_);
    }
    recent_weights_.push_back(w);
    if (recent_weights_.size() > kRecentWeights) recent_weights_.pop_front();
  }
}

void DeviceModel::weighPack(double w, BatchStats* batch) {
  batch->sum += w;
  batch->sum_sq += w * w;
  // Accepted means low_reject_ <= w < high_reject_; every other pack is rejected, and the bands
  // below are counted on top of this split.
  bool accepted = w >= low_reject_ && w < high_reject_;
  if (accepted) {
    ++batch->packs_accepted;
    batch->weight_accepted += w;
  } else {
    ++batch->packs_rejected;
    batch->weight_rejected += w;
  }
  if (w < tu2_) {
    ++batch->packs_under_t2;
    batch->weight_under_t2 += w;
  }
  if (w < low_reject_) {
    ++batch->packs_low_reject;
    batch->weight_low_reject += w;
  }
  // The chain makes four disjoint bands; for a 45 g product, a 43.5 g pack is rejected and counted
  // under low_reject and under t1, but not under t2 (43.2).
  if (w < tu1_) {
    ++batch->packs_under_t1;
    batch->weight_under_t1 += w;
    if (accepted) {
      ++batch->packs_accepted_under_t1;
      batch->weight_accepted_under_t1 += w;
    }
  } else if (w < nominal_) {
    ++batch->packs_nominal_to_t1;
    batch->weight_nominal_to_t1 += w;
  } else if (w < high_reject_) {
    ++batch->packs_nominal_to_high;
    batch->weight_nominal_to_high += w;
  } else {
    ++batch->packs_above_high;
    batch->weight_above_high += w;
  }
}

std::optional<AnswerFields> DeviceModel::answerFields(std::string_view command) {
  return type_ == DeviceType::kIq4 ? iq4Fields(command) : cw3Fields(command);
}

std::optional<std::string> DeviceModel::Answer(std::string_view command, bool wrong_prefix) {
  // Production moves on before every command, including the test piece and commands the device
  // does not know.
  advanceTo(Clock::now());
  if (command == kTestPieceCommand) {
    passTestPiece();
    return std::string(kTestPieceAnswer);
  }
  std::optional<AnswerFields> answer = answerFields(command);
  if (!answer) return std::nullopt;
  if (wrong_prefix) answer->prefix = otherPrefix(answer->prefix);
  return JoinPayload(*answer);
}

void DeviceModel::passTestPiece() {
  if (type_ == DeviceType::kIq4) {
    // A ferrous piece of 2 mm or so gives a strong signal.
    constexpr int64_t kTestPieceSignal = 600;
    ++reject_count_;
    current_resultant_ = kTestPieceSignal;
    max_resultant_ = std::max(max_resultant_, current_resultant_);
    detections_.push_back({clock_, current_resultant_});
    if (detections_.size() > kMaxDetections) detections_.pop_front();
    return;
  }
  // A checkweigher's metal head rejects the pack carrying the piece.
  ++current_.metal_count;
  ++current_.packs_rejected;
  // The rejected pack is counted at the nominal weight and stays out of sum and recent_weights_.
  current_.weight_rejected += nominal_;
}

std::optional<std::string> DeviceModel::ManyFieldsAnswer(std::string_view command, int separators) {
  // Builds the full fields only to learn the prefix; unlike Answer, it does not move production
  // on.
  std::optional<AnswerFields> answer = answerFields(command);
  if (!answer) return std::nullopt;
  return answer->prefix + std::string(static_cast<size_t>(separators), kFieldSeparator);
}

std::string DeviceModel::otherPrefix(const std::string& prefix) const {
  static const std::vector<std::string> k_iq4_prefixes = {"30C", "305"};
  static const std::vector<std::string> k_cw3_prefixes = {
      "machine=", "productsettings=", "currentstats=", "packweights=", "lastbatch="};
  const std::vector<std::string>& prefixes =
      type_ == DeviceType::kIq4 ? k_iq4_prefixes : k_cw3_prefixes;
  auto it = std::find(prefixes.begin(), prefixes.end(), prefix);
  // An unknown prefix gets an x in front; a known one steps to the next in the list and wraps, so
  // "lastbatch=" becomes "machine=" and "305" becomes "30C".
  if (it == prefixes.end()) return "x" + prefix;
  ++it;
  return it == prefixes.end() ? prefixes.front() : *it;
}

}  // namespace linetally::lomasim
