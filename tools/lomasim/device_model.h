// DeviceModel is the state of one simulated LOMA device and the answers it
// gives: counters that grow with time, pack weights that vary around the
// product's nominal weight, the product in production, and the device clock.
// Each answer first moves the production on to the current time, so values
// change from poll to poll.
//
// Answers are payloads (the bytes between STX and ETX): the response prefix
// glued to the first field, fields separated by 0x1F.
//
// Not thread-safe: the simulator's one event loop thread owns every model.

#ifndef LINETALLY_TOOLS_LOMASIM_DEVICE_MODEL_H_
#define LINETALLY_TOOLS_LOMASIM_DEVICE_MODEL_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lomasim/options.h"

namespace linetally::lomasim {

// One answer before framing: the response prefix and the fields.
struct AnswerFields {
  std::string prefix;
  std::vector<std::string> fields;
};

// prefix + fields joined by 0x1F.
std::string JoinPayload(const AnswerFields& answer);

class DeviceModel {
 public:
  // Packs pass the head at this rate (2 a second).
  static constexpr int64_t kPacksPerMinute = 120;

  // Not a LomaData command: asks the simulated device to see one test piece
  // pass, as a technician's check does, so that its reject count goes up by
  // one (a checkweigher's metal head rejects one pack). Answered with
  // kTestPieceAnswer.
  static constexpr std::string_view kTestPieceCommand = "SIM:TESTPIECE";
  static constexpr std::string_view kTestPieceAnswer = "SIM:OK";

  // `index` tells the devices of one process apart (identity, product).
  DeviceModel(DeviceType type, int index, const AnswerModes& modes);

  // The payload answering `command`, or nothing when the device does not
  // know the command. With `wrong_prefix` the payload starts with the
  // response prefix of another command of the device.
  std::optional<std::string> Answer(std::string_view command, bool wrong_prefix);
  // The command's response prefix followed by `separators` field
  // separators: an answer of many empty fields, as a faulty device sends.
  std::optional<std::string> ManyFieldsAnswer(std::string_view command, int separators);

 private:
  // Counters of one production batch of a checkweigher.
  struct BatchStats {
    int64_t batch_number = 0;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    int64_t packs_accepted = 0;
    double weight_accepted = 0;
    int64_t packs_rejected = 0;
    double weight_rejected = 0;
    int64_t packs_under_t2 = 0;
    double weight_under_t2 = 0;
    int64_t packs_low_reject = 0;
    double weight_low_reject = 0;
    int64_t packs_under_t1 = 0;
    double weight_under_t1 = 0;
    int64_t packs_accepted_under_t1 = 0;
    double weight_accepted_under_t1 = 0;
    int64_t packs_nominal_to_t1 = 0;
    double weight_nominal_to_t1 = 0;
    int64_t packs_nominal_to_high = 0;
    double weight_nominal_to_high = 0;
    int64_t packs_above_high = 0;
    double weight_above_high = 0;
    int64_t misweigh_rejects = 0;
    int64_t metal_count = 0;
    double sum = 0;     // of every weight, for the mean
    double sum_sq = 0;  // of every weight, for the standard deviation
  };

  // One metal detection of an IQ4.
  struct Detection {
    std::chrono::system_clock::time_point when;
    int64_t signal = 0;
  };

  // The answer fields at the current state of production.
  std::optional<AnswerFields> answerFields(std::string_view command);

  void advanceTo(std::chrono::system_clock::time_point now);
  void producePacks(int64_t packs);
  void weighPack(double weight, BatchStats* batch);
  void passTestPiece();

  std::optional<AnswerFields> iq4Fields(std::string_view command);
  AnswerFields iq4General();
  AnswerFields iq4Contaminants();

  std::optional<AnswerFields> cw3Fields(std::string_view command);
  AnswerFields cw3Machine();
  AnswerFields cw3ProductSettings();
  AnswerFields cw3CurrentStats();
  AnswerFields cw3PackWeights();
  AnswerFields cw3LastBatch();

  // The prefix of another command of this device (for --wrong-prefix).
  std::string otherPrefix(const std::string& prefix) const;

  const DeviceType type_;
  const int index_;
  const AnswerModes modes_;
  std::mt19937_64 random_;
  std::chrono::system_clock::time_point clock_;  // production has run up to here

  // Product in production.
  int64_t product_number_;
  std::string product_name_;
  std::string batch_code_;
  double nominal_;
  double tu1_, tu2_, low_reject_, high_reject_;
  double tare_;
  double std_dev_;

  // IQ4 counters.
  int64_t accept_count_ = 0;
  int64_t reject_count_ = 0;
  int64_t heartbeat_ = 0;
  int64_t max_resultant_ = 0;
  int64_t resultant_sum_ = 0;
  int64_t current_resultant_ = 0;
  std::deque<Detection> detections_;  // the most recent, newest last

  // CW3 counters.
  BatchStats current_;
  BatchStats last_;
  std::deque<double> recent_weights_;  // newest last
};

}  // namespace linetally::lomasim

#endif  // LINETALLY_TOOLS_LOMASIM_DEVICE_MODEL_H_
