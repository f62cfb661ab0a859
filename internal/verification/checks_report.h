// ChecksReport works out the verification part of a session's printable
// report in the same pass over the session's events as the rest of it:
//
//   checks      each check with its corrections, what the person recorded
//               and what the device counted around it ("device counted N
//               rejects between HH:MM:SS and HH:MM:SS"), flagged when a
//               passed metal-detector check saw no reject counted;
//   gaps        stretches between checks (and from the last one to the
//               session's end) longer than the interval then in force;
//   failures and hold windows, each hold from the last passed check (or
//               the session start) to the next passed check, with the packs
//               the device accepted between the passed check and the
//               failure (its accept counter followed through resets);
//   average quantity per checkweigher batch, from the device's own batch
//               counters: mean against nominal, the share under T1 against
//               the device's limit, packs under T2, each met or not with
//               its figures and the counters' source; a missing counter is
//               said, never guessed;
//   integrity   "chain intact, N records" or the line that broke it;
//   due, overdue  the next check's due time and whether it was overdue at
//               the end (the session's close, or now while it is open).
//
// Memory is bounded by the record (kMaxRecords) and kMaxBatches. One object
// per thread.

#ifndef LINETALLY_INTERNAL_VERIFICATION_CHECKS_REPORT_H_
#define LINETALLY_INTERNAL_VERIFICATION_CHECKS_REPORT_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/storage/event_line.h"
#include "internal/verification/check_book.h"
#include "internal/verification/check_file.h"
#include "internal/verification/device_kind.h"
#include "internal/verification/evidence.h"
#include "internal/verification/schedule.h"

namespace linetally::verification {

class ChecksReport {
 public:
  // Batches reported; a session changes batch a few times a shift.
  static constexpr size_t kMaxBatches = 200;

  // `log` is the session's record as read (or the failure to read it);
  // `end` is when the session closed, or now while it is open.
  ChecksReport(const SessionRef& session, Result<CheckLog> log, const Time& end);

  ChecksReport(const ChecksReport&) = delete;
  ChecksReport& operator=(const ChecksReport&) = delete;

  void Add(const storage::EventLineView& event, const Time& timestamp);

  // The JSON object.
  std::string Finish();

 private:
  struct BatchFigures {
    std::string batch;
    bool completed = false;  // from the completed-batch answer
    Time at;
    std::string accepted, rejected, under_t1, under_t2, mean, nominal;
  };

  void addBatch(const storage::EventLineView& event, const Time& timestamp,
                const BatchCounterFields& fields, bool completed);

  SessionRef session_;
  Time end_;
  std::optional<Error> read_error_;
  CheckLog log_;
  std::optional<CheckKind> kind_;
  std::vector<EffectiveCheck> checks_;
  std::optional<EvidenceFinder> finder_;

  // The device's accept counter followed through resets, and its value at
  // the last reading before each check.
  std::optional<double> last_accept_;
  double accepted_ = 0;
  bool have_accepted_ = false;
  size_t next_check_ = 0;
  std::vector<std::optional<double>> accepted_before_;  // per record of log_

  std::string nominal_;   // last nominal the settings answer gave
  std::string t1_limit_;  // last share of packs under T1 the device allows
  std::vector<BatchFigures> batches_;
  static constexpr size_t kNoBatch = static_cast<size_t>(-1);
  size_t running_without_nominal_ = kNoBatch;  // the batch last seen, while it has no nominal
  std::map<std::string, size_t, std::less<>> batch_index_;
};

}  // namespace linetally::verification

#endif  // LINETALLY_INTERNAL_VERIFICATION_CHECKS_REPORT_H_
