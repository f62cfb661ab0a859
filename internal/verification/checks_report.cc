/*
 * Builds the verification part of a session report as one JSON object in a single pass. The
 * constructor takes the check log, Add takes each event of the session in time order, and Finish
 * writes the object from what Add gathered. Add passes readings to the evidence finder and follows
 * the device's accept counter, so each check record gets the count as it stood before it. For
 * test-weight devices, Add also keeps the nominal weight, the T1 limit and each batch's counters,
 * which Finish tests against the average quantity rules.
 */
#include "internal/verification/checks_report.h"

#include <cmath>
#include <cstdio>

#include "internal/base/json_writer.h"
#include "internal/base/platform.h"
#include "internal/verification/hold_json.h"

namespace linetally::verification {
namespace {

// Cuts leading and trailing spaces, then requires the whole rest to parse as a finite number. "
// 12.5 " gives 12.5, while "", "   ", "12.5g" and a NaN or infinite result give nothing, so an
// unreported figure is never read as zero.
std::optional<double> decimal(std::string_view text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  // Copied so the parser gets a null-terminated string that holds only the trimmed text.
  std::string copy(text.substr(start, text.find_last_not_of(' ') - start + 1));
  char* end = nullptr;
  double value = platform::StrtodC(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A fixed number of decimals: figure(1.5, 2) gives "1.50" and figure(1000, 0) gives "1000".
std::string figure(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Only a count of exactly 1 takes the singular; 0 gives "0 rejects".
std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// "ferrous 2.5 mm detected; ..." as the report words what was tested.
std::string tested(const CheckRecord& r) {
  std::string out;
  for (const TestPiece& piece : r.pieces) {
    if (!out.empty()) out += "; ";
    out += piece.piece == "non_ferrous" ? "non-ferrous" : piece.piece;
    out += ' ';
    AppendShortDouble(&out, piece.size_mm);
    out += piece.detected ? " mm detected" : " mm NOT detected";
  }
  if (r.test_weight_g) {
    if (!out.empty()) out += "; ";
    out += "test weight ";
    AppendShortDouble(&out, *r.test_weight_g);
    out += " g, shown ";
    AppendShortDouble(&out, r.shown_weight_g.value_or(0));
    out += " g (tolerance ";
    AppendShortDouble(&out, r.tolerance_g.value_or(0));
    out += " g)";
  }
  if (!r.routine.empty()) {
    if (!out.empty()) out += "; ";
    out += "check routine " + r.routine;
  }
  return out;
}

}  // namespace

// On a failed read the error is kept and log_ stays default-constructed, so the report still comes
// out, with the error in its integrity part. The finder exists only for a known device type and
// gets every record's time in record order.
ChecksReport::ChecksReport(const SessionRef& session, Result<CheckLog> log, const Time& end)
    : session_(session), end_(end), kind_(CheckKindFor(session.type)) {
  if (log) {
    log_ = std::move(*log);
  } else {
    read_error_ = log.error();
  }
  checks_ = EffectiveChecks(log_.records);
  // One slot per record, left empty while no accept value has been read before that record's turn.
  accepted_before_.resize(log_.records.size());
  // Add returns at once without a kind, so finder_ is only dereferenced when it has been built.
  if (kind_) {
    std::vector<Time> times;
    for (const CheckRecord& r : log_.records) times.push_back(r.time);
    finder_.emplace(session_.type, std::move(times));
  }
}

// Files one answer's batch counters as text under the batch it names, with an absent field giving
// empty text. An answer without a batch name is dropped. Once kMaxBatches batches are held, a new
// batch is dropped, but held batches still update.
void ChecksReport::addBatch(const storage::EventLineView& event, const Time& timestamp,
                            const BatchCounterFields& fields, bool completed) {
  std::string scratch;
  // Each value is copied into a string before the next lookup, because the lookup may reuse
  // scratch.
  auto text = [&](std::string_view key) -> std::string {
    if (key.empty()) return {};
    std::optional<std::string_view> value = storage::FindDataText(event.Data, key, &scratch);
    return value ? std::string(*value) : std::string();
  };
  std::string batch = text(fields.batch);
  if (batch.empty()) return;
  auto it = batch_index_.find(batch);
  if (it == batch_index_.end()) {
    if (batches_.size() >= kMaxBatches) return;
    it = batch_index_.emplace(batch, batches_.size()).first;
    BatchFigures fresh;
    fresh.batch = batch;
    batches_.push_back(std::move(fresh));
  }
  BatchFigures& figures = batches_[it->second];
  // The completed batch's counters are final: running ones no longer replace them.
  if (figures.completed && !completed) return;
  // Otherwise the latest answer wins, so a later completed answer replaces an earlier completed
  // one.
  figures.completed = completed;
  figures.at = timestamp;
  figures.accepted = text(fields.accepted);
  figures.rejected = text(fields.rejected);
  figures.under_t1 = text(fields.under_t1);
  figures.under_t2 = text(fields.under_t2);
  figures.mean = text(fields.mean);
  // A type whose batch answer has no nominal field takes the last nominal from the settings
  // answer, which may still be empty.
  figures.nominal = fields.nominal.empty() ? nominal_ : text(fields.nominal);
  // A running batch seen before any settings answer takes the nominal of the
  // next one (the device answers its counters before its settings in a poll).
  running_without_nominal_ = !completed && figures.nominal.empty() ? it->second : kNoBatch;
}

// Failed events and unknown device types are ignored. Each other event goes to the finder first;
// then a counter answer moves the accept count, and for checkweighers the settings, T1 limit and
// batch answers are read.
void ChecksReport::Add(const storage::EventLineView& event, const Time& timestamp) {
  if (!kind_ || !event.Success) return;
  finder_->Add(event, timestamp);
  std::string scratch;
  std::string_view command = storage::StringText(event.Command, &scratch);
  const EvidenceFields fields = EvidenceFor(session_.type);

  if (!fields.counter_command.empty() && command == fields.counter_command) {
    // Checks before this reading get the count as it stood before it.
    while (next_check_ < log_.records.size() &&
           TimeBefore(log_.records[next_check_].time, timestamp)) {
      if (have_accepted_) accepted_before_[next_check_] = accepted_;
      ++next_check_;
    }
    std::string value_scratch;
    std::optional<std::string_view> text =
        storage::FindDataText(event.Data, fields.accept_field, &value_scratch);
    // A missing or unreadable accept value leaves the count unchanged.
    if (std::optional<double> value = text ? decimal(*text) : std::nullopt) {
      // Increases are summed: going from 100 to 130 adds 30. A drop, as from 130 to 20, counts as
      // a reset and adds 20. The first value only sets the base, so counting starts at the
      // session's first poll.
      if (last_accept_) accepted_ += *value >= *last_accept_ ? *value - *last_accept_ : *value;
      last_accept_ = *value;
      have_accepted_ = true;
    }
  }
  if (*kind_ != CheckKind::kTestWeight) return;
  const LimitField t1_limit = T1LimitField(session_.type);
  const BatchCounterFields running = RunningBatchFields(session_.type);
  const BatchCounterFields completed = CompletedBatchFields(session_.type);
  if (!fields.settings_command.empty() && command == fields.settings_command) {
    std::optional<std::string_view> nominal =
        storage::FindDataText(event.Data, fields.nominal_field, &scratch);
    if (nominal) {
      nominal_ = std::string(*nominal);
      // Fills in the batch whose running answer came before this settings answer in the poll.
      if (running_without_nominal_ != kNoBatch)
        batches_[running_without_nominal_].nominal = nominal_;
      running_without_nominal_ = kNoBatch;
    }
  } else if (!t1_limit.command.empty() && command == t1_limit.command) {
    std::optional<std::string_view> limit =
        storage::FindDataText(event.Data, t1_limit.field, &scratch);
    if (limit) t1_limit_ = std::string(*limit);
  }
  if (!running.command.empty() && command == running.command)
    addBatch(event, timestamp, running, false);
  if (!completed.command.empty() && command == completed.command)
    addBatch(event, timestamp, completed, true);
}

// First gives every record after the last counter reading the current count, so each slot of
// accepted_before_ is settled before the holds read it.
std::string ChecksReport::Finish() {
  while (next_check_ < log_.records.size()) {
    if (have_accepted_) accepted_before_[next_check_] = accepted_;
    ++next_check_;
  }
  // Turns a record pointer into its position in log_.records, the index that accepted_before_ and
  // after() use.
  auto index_of = [this](const CheckRecord* r) {
    return static_cast<size_t>(r - log_.records.data());
  };

  std::string out;
  JsonWriter json(&out);
  json.BeginObject();
  json.Key("integrity");
  json.BeginObject();
  if (read_error_) {
    json.Key("intact");
    json.Bool(false);
    json.Key("text");
    json.String(read_error_->message());
  } else {
    json.Key("intact");
    json.Bool(log_.integrity.intact());
    json.Key("text");
    json.String(log_.integrity.Text());
  }
  json.Key("records");
  json.Int(log_.integrity.records);
  json.Key("broken_line");
  json.Int(log_.integrity.broken_line);
  json.Key("skipped_lines");
  json.Int(log_.integrity.skipped_lines);
  json.EndObject();

  // Interval changes, and the interval in force at a time.
  std::vector<const CheckRecord*> intervals;
  for (const CheckRecord& r : log_.records) {
    if (r.kind == RecordKind::kInterval) intervals.push_back(&r);
  }
  auto interval_at = [&intervals](const Time& t) {
    // Before any change the default interval holds. A change at exactly t already applies, because
    // only a strictly later change stops the scan.
    int64_t minutes = kDefaultIntervalMinutes;
    for (const CheckRecord* r : intervals) {
      if (TimeBefore(t, r->time)) break;
      minutes = r->interval_minutes;
    }
    return minutes;
  };
  json.Key("interval_minutes");
  json.Int(interval_at(end_));
  json.Key("interval_changes");
  json.BeginArray();
  for (const CheckRecord* r : intervals) {
    json.BeginObject();
    json.Key("seq");
    json.Int(r->seq);
    json.Key("time");
    json.String(FormatRFC3339(r->time));
    json.Key("who");
    json.String(r->who);
    json.Key("minutes");
    json.Int(r->interval_minutes);
    json.EndObject();
  }
  json.EndArray();

  // The schedule as it stood at the end: when the next check was due and
  // whether it was overdue.
  ScheduleState at_end = ComputeSchedule(log_.records, session_.connected_at, end_);
  json.Key("due_at");
  json.String(FormatRFC3339(at_end.due_at));
  json.Key("overdue");
  json.String(OverdueName(at_end.overdue));

  // Without a finder every record gets an empty reading, so after[i] can be indexed for each
  // check.
  const std::vector<std::optional<DeviceReading>> no_after(log_.records.size());
  const std::vector<std::optional<DeviceReading>>& after = finder_ ? finder_->after() : no_after;

  json.Key("checks");
  json.BeginArray();
  for (const EffectiveCheck& c : checks_) {
    const CheckRecord& r = *c.check;
    const size_t i = index_of(&r);
    json.BeginObject();
    json.Key("seq");
    json.Int(r.seq);
    json.Key("time");
    json.String(FormatRFC3339(r.time));
    json.Key("who");
    json.String(r.who);
    json.Key("tested");
    json.String(tested(r));
    json.Key("outcome");
    json.String(r.passed ? "pass" : "fail");
    // "outcome" is the recorded check's own result; "outcome_now" is the effective check's result.
    json.Key("outcome_now");
    json.String(c.passed() ? "pass" : "fail");
    json.Key("note");
    json.String(r.note);
    json.Key("device_before");
    WriteDeviceReading(json, r.device);
    json.Key("device_after");
    WriteDeviceReading(json, after[i]);
    std::optional<int64_t> rejects;
    std::string evidence;
    if (kind_ == CheckKind::kTestPieces) {
      // This is the reject counter's rise from the last poll before the check to the first poll
      // after it. For example, 41 before and 44 after gives 3 rejects. 44 before and 2 after is
      // taken as a reset, so no count is given.
      if (r.device && after[i]) {
        std::optional<int64_t> from = CounterValue(r.device->reject_count);
        std::optional<int64_t> to = CounterValue(after[i]->reject_count);
        std::string between = " between " + LocalClockSeconds(r.device->poll_time) + " and " +
                              LocalClockSeconds(after[i]->poll_time);
        if (from && to && *to >= *from) {
          rejects = *to - *from;
          evidence = "device counted " + plural(*rejects, "reject", "rejects") + between;
        } else if (from && to) {
          evidence = "the device's reject counter was reset" + between;
        } else {
          evidence = "the device's reject count was not reported" + between;
        }
      } else {
        evidence = !r.device ? "no poll of the device before the check"
                             : "no poll of the device after the check";
      }
    } else if (kind_ == CheckKind::kTestWeight) {
      // A checkweigher check uses the reading before it, or the first reading after it when there
      // was none before.
      const std::optional<DeviceReading>& at = r.device ? r.device : after[i];
      evidence = at ? "device mean weight " +
                          (at->mean_weight.empty() ? "not reported" : at->mean_weight + " g") +
                          ", nominal " +
                          (at->nominal.empty() ? "not reported" : at->nominal + " g") + " at " +
                          LocalClockSeconds(at->poll_time)
                    : "no reading from the device at the time";
    }
    json.Key("device_rejects");
    if (rejects) {
      json.Int(*rejects);
    } else {
      json.Null();
    }
    json.Key("evidence");
    json.String(evidence);
    // A passed test-piece check should have made the device count a reject
    // per piece.
    if (kind_ == CheckKind::kTestPieces && r.passed && rejects && *rejects == 0) {
      json.Key("flag");
      json.String("passed, but the device counted no reject during the check");
    }
    json.Key("corrections");
    json.BeginArray();
    for (const CheckRecord* k : c.corrections) {
      json.BeginObject();
      json.Key("seq");
      json.Int(k->seq);
      json.Key("time");
      json.String(FormatRFC3339(k->time));
      json.Key("who");
      json.String(k->who);
      json.Key("tested");
      json.String(tested(*k));
      json.Key("outcome");
      json.String(k->passed ? "pass" : "fail");
      json.Key("reason");
      json.String(k->reason);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
  }
  json.EndArray();

  // Gaps: from the start to the first check, between checks, and from the
  // last check to the end, longer than the interval then in force.
  json.Key("gaps");
  json.BeginArray();
  Time from = session_.connected_at;
  // Each stretch is compared with the interval in force at its start. For example, from 08:00 with
  // 60 minutes in force, a check at 09:30 gives 5400 s against 3600 s, so a 90-minute gap is
  // written. The next stretch then starts at 09:30.
  auto gap = [&](const Time& to) {
    int64_t seconds = to.seconds - from.seconds;
    if (seconds > interval_at(from) * 60) {
      json.BeginObject();
      json.Key("from");
      json.String(FormatRFC3339(from));
      json.Key("to");
      json.String(FormatRFC3339(to));
      json.Key("minutes");
      json.Int(seconds / 60);
      json.EndObject();
    }
    from = to;
  };
  for (const EffectiveCheck& c : checks_) gap(c.check->time);
  gap(end_);
  json.EndArray();

  json.Key("failures");
  json.BeginArray();
  for (const EffectiveCheck& c : checks_) {
    if (c.passed()) continue;
    json.BeginObject();
    json.Key("seq");
    json.Int(c.check->seq);
    json.Key("time");
    json.String(FormatRFC3339(c.check->time));
    json.Key("who");
    json.String(c.check->who);
    json.Key("tested");
    // seq, time and who come from the check itself, but the tested text comes from its latest
    // record.
    json.String(tested(*c.latest));
    json.EndObject();
  }
  json.EndArray();

  // Hold windows: from the last passed check before a failure (or the
  // session start) to the next passed check (or still open).
  json.Key("holds");
  json.BeginArray();
  for (const HoldWindow& hold : HoldWindows(checks_)) {
    // From the session start the count starts at the session's first poll.
    std::optional<double> from_count = hold.passed_before
                                           ? accepted_before_[index_of(hold.passed_before->check)]
                                           : std::optional<double>(0);
    std::optional<double> to_count = accepted_before_[index_of(hold.failure->check)];
    std::optional<int64_t> packs;
    // Packs are the count before the failure minus the count before the passed check, truncated to
    // whole packs. They stay null when either record came before any counter reading.
    if (from_count && to_count) packs = static_cast<int64_t>(*to_count - *from_count);
    WriteHoldWindow(json, hold, session_.connected_at, packs);
  }
  json.EndArray();

  json.Key("average_quantity");
  json.BeginArray();
  for (const BatchFigures& b : batches_) {
    json.BeginObject();
    json.Key("batch");
    json.String(b.batch);
    json.Key("source");
    // The source names which answer the figures came from; a running batch's figures are from the
    // last running answer seen.
    json.String(b.completed ? "the device's counters of the completed batch (" +
                                  std::string(CompletedBatchFields(session_.type).command) +
                                  " answer at " + LocalClockSeconds(b.at) + ")"
                            : "the device's running counters of the batch (" +
                                  std::string(RunningBatchFields(session_.type).command) +
                                  " answer at " + LocalClockSeconds(b.at) + ", the last seen)");
    json.Key("rules");
    json.BeginArray();
    // "met" is null when a figure is missing, so an unknown result is shown neither as met nor as
    // failed.
    auto rule = [&json](std::string_view name, std::optional<bool> met,
                        const std::string& figures) {
      json.BeginObject();
      json.Key("rule");
      json.String(name);
      json.Key("met");
      if (met) {
        json.Bool(*met);
      } else {
        json.Null();
      }
      json.Key("figures");
      json.String(figures);
      json.EndObject();
    };
    auto missing = [](std::string_view what) {
      return std::string(what) + " not reported by the device";
    };

    std::optional<double> mean = decimal(b.mean);
    std::optional<double> nominal = decimal(b.nominal);
    if (mean && nominal) {
      rule("mean at or above nominal", *mean >= *nominal,
           "mean " + b.mean + " g, nominal " + b.nominal + " g");
    } else {
      rule("mean at or above nominal", std::nullopt,
           missing(!mean ? "mean weight" : "nominal weight"));
    }

    std::optional<double> accepted = decimal(b.accepted);
    std::optional<double> rejected = decimal(b.rejected);
    std::optional<double> under_t1 = decimal(b.under_t1);
    std::optional<double> limit = decimal(t1_limit_);
    if (accepted && rejected && under_t1 && limit) {
      double packs = *accepted + *rejected;
      // The share is in percent of accepted plus rejected packs. For example, 980 accepted, 20
      // rejected and 15 under T1 give 1000 packs and 1.50 %, which is met under a limit of 2. With
      // no packs the share is 0.
      double share = packs > 0 ? *under_t1 * 100.0 / packs : 0;
      rule("share of packs under T1 within its limit", share <= *limit,
           figure(*under_t1, 0) + " of " + figure(packs, 0) + " packs (" + figure(share, 2) +
               " %) under T1, limit " + t1_limit_ + " %");
    } else {
      rule("share of packs under T1 within its limit", std::nullopt,
           missing(!accepted   ? "accepted pack count"
                   : !rejected ? "rejected pack count"
                   : !under_t1 ? "count of packs under T1"
                               : "limit of packs under T1"));
    }

    std::optional<double> under_t2 = decimal(b.under_t2);
    if (under_t2) {
      rule("no pack under T2", *under_t2 == 0, figure(*under_t2, 0) + " packs under T2");
    } else {
      rule("no pack under T2", std::nullopt, missing("count of packs under T2"));
    }
    json.EndArray();
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  return out;
}

}  // namespace linetally::verification
