/*
 * Turns device status reports, poll events and check schedules into AlarmBook::Observe calls, one
 * per condition. Each call passes whether the condition holds, a text and, where known, since
 * when. ObservePoll splits a batch of events into polls. observeOnePoll then sends checkweigher
 * ("cw3") stats to observeCW3, with nominal_ carried across polls, and other devices' "general"
 * events to observeIQ4, which keeps last_reject_count_. Figures are read from text data members
 * with DeviceNumber, and a missing or unreadable figure skips that condition's Observe.
 */
#include "internal/alarms/line_watch.h"

#include <charconv>
#include <cmath>
#include <set>

#include "internal/verification/check_record.h"

namespace linetally::alarms {
namespace {

// Nothing when the key is absent, its value is not text, or the text is not a number.
std::optional<double> field(const storage::Event& event, std::string_view key) {
  auto it = event.Data.find(key);
  if (it == event.Data.end() || !it->second.is_text()) return std::nullopt;
  return DeviceNumber(it->second.text());
}

std::string figure(double v) {
  std::string out;
  verification::AppendShortDouble(&out, v);
  return out;
}

std::string clockText(const Time& t) { return verification::LocalClockSeconds(t); }

}  // namespace

// Trims spaces and tabs and drops one leading '+', which from_chars would not accept. The rest
// must parse whole and be finite. Examples: " +3 " gives 3, "12kg" and "inf" give nothing.
std::optional<double> DeviceNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Both conditions are observed on every call. With no report, or another state, each is observed
// as not holding, with an empty text and no since time.
void LineWatch::ObserveDevice(const std::optional<collector::DeviceStatusReport>& report) {
  const bool offline = report && report->state == collector::DeviceState::kNotAnswering;
  const bool no_data = report && report->state == collector::DeviceState::kNoData;
  std::string offline_text;
  if (offline) {
    offline_text = "device not answering" +
                   (report->since ? " since " + clockText(*report->since) : std::string());
    if (!report->error.empty()) offline_text += ": " + report->error;
  }
  book_->Observe(AlarmKind::kDeviceOffline, offline, offline_text,
                 offline ? report->since : std::nullopt);
  std::string no_data_text;
  if (no_data) {
    no_data_text =
        report->since ? "no poll result since " + clockText(*report->since) : "no poll result";
  }
  book_->Observe(AlarmKind::kNoData, no_data, no_data_text, no_data ? report->since : std::nullopt);
}

// A poll grows while its events succeed and each command appears once. Example: [product_settings,
// current_stats, failed event, current_stats] becomes [product_settings, current_stats], [failed
// event], [current_stats].
void LineWatch::ObservePoll(std::string_view type_code, const std::vector<storage::Event>& events) {
  std::span<const storage::Event> rest(events);
  while (!rest.empty()) {
    // One poll: its answers, each command once (an error event is a poll
    // of its own).
    size_t n = 0;
    // The set holds views into the events' Command strings, which outlive the loop.
    std::set<std::string_view> commands;
    while (n < rest.size() && rest[n].Success && commands.insert(rest[n].Command).second) ++n;
    // A failed event at the front makes a poll of its own, so the loop always moves on.
    if (n == 0) n = 1;
    observeOnePoll(type_code, rest.first(n));
    rest = rest.subspan(n);
  }
}

void LineWatch::observeOnePoll(std::string_view type_code, std::span<const storage::Event> events) {
  if (type_code == "cw3") {
    // The mean weight is judged against the nominal of its own poll,
    // whichever of the two the poll recorded first: after a product
    // change, the old product's nominal means nothing.
    for (const storage::Event& event : events) {
      if (!event.Success || event.Command != "product_settings") continue;
      // nominal_ persists to later polls without product settings; a nominal that is not a number
      // keeps the earlier one.
      if (std::optional<double> nominal = field(event, "nominal")) nominal_ = nominal;
    }
  }
  for (const storage::Event& event : events) {
    if (!event.Success) continue;
    if (type_code == "cw3") {
      if (event.Command == "current_stats") observeCW3(event, nominal_);
    } else if (event.Command == "general") {
      observeIQ4(event);
    }
  }
}

void LineWatch::observeCW3(const storage::Event& event, const std::optional<double>& nominal) {
  // The rules are copied once per event, so one event is judged against a single consistent set of
  // figures.
  const AlarmRules rules = book_->Rules();
  if (std::optional<double> mean = field(event, "mean_weight"); mean && nominal) {
    const double margin = rules[AlarmKind::kWeightUnderNominal].figure;
    // Example: nominal 500 with a figure of 2 holds when the mean is under 498; 498 itself does
    // not hold.
    const bool under = *mean < *nominal - margin;
    book_->Observe(AlarmKind::kWeightUnderNominal, under,
                   "mean weight " + figure(*mean) + " g under nominal " + figure(*nominal) + " g");
  }
  if (std::optional<double> t1t2 = field(event, "t1t2_percent")) {
    const double limit = rules[AlarmKind::kT1T2Over].figure;
    book_->Observe(AlarmKind::kT1T2Over, *t1t2 > limit,
                   "T1T2 " + figure(*t1t2) + " % over " + figure(limit) + " %");
  }
  std::optional<double> accepted = field(event, "packs_accepted");
  std::optional<double> rejected = field(event, "packs_rejected_total");
  // The sum must be positive, which rules out dividing by zero.
  if (accepted && rejected && *accepted + *rejected > 0) {
    // Example: 20 rejected of 1000 packs gives 20, which does not exceed a limit of 20. 7 of 300
    // gives 23.333, shown as 23.3.
    const double per_1000 = *rejected * 1000 / (*accepted + *rejected);
    const double limit = rules[AlarmKind::kRejectsPer1000Over].figure;
    book_->Observe(
        AlarmKind::kRejectsPer1000Over, per_1000 > limit,
        figure(std::round(per_1000 * 10) / 10) + " rejects per 1000 packs, over " + figure(limit));
  }
}

void LineWatch::observeIQ4(const storage::Event& event) {
  const AlarmRules rules = book_->Rules();
  if (std::optional<double> count = field(event, "reject_count")) {
    // A counter that went down was reset: no count for this poll.
    if (last_reject_count_ && *count >= *last_reject_count_) {
      const double rejects = *count - *last_reject_count_;
      const double limit = rules[AlarmKind::kRejectsPerPollOver].figure;
      book_->Observe(AlarmKind::kRejectsPerPollOver, rejects > limit,
                     figure(rejects) + " rejects in one poll, over " + figure(limit));
    }
    // Stored even after a reset so that the next poll is compared with the new base.
    last_reject_count_ = count;
  }
  std::optional<double> signal = field(event, "current_resultant");
  std::optional<double> threshold = field(event, "threshold");
  // A zero or negative threshold skips the condition instead of dividing by it.
  if (signal && threshold && *threshold > 0) {
    const double share = rules[AlarmKind::kSignalOverThreshold].figure;
    // Example: signal 45 against threshold 50 is 90 %, which holds with a figure of 80.
    const double percent = *signal * 100 / *threshold;
    book_->Observe(AlarmKind::kSignalOverThreshold, percent > share,
                   "signal " + figure(*signal) + " is " + figure(std::round(percent)) +
                       " % of threshold " + figure(*threshold) + ", over " + figure(share) + " %");
  }
}

void LineWatch::ObserveChecks(const std::optional<verification::ScheduleState>& schedule) {
  // Any overdue value other than kNo counts, and the alarm is dated from the due time.
  const bool overdue = schedule && schedule->overdue != verification::Overdue::kNo;
  book_->Observe(
      AlarmKind::kCheckOverdue, overdue,
      overdue ? "check due at " + verification::LocalClock(schedule->due_at) + " is overdue" : "",
      overdue ? std::optional<Time>(schedule->due_at) : std::nullopt);
  // A failed check is a present hold, and the hold's message becomes the text.
  const bool failed = schedule && schedule->hold.has_value();
  book_->Observe(AlarmKind::kCheckFailed, failed, failed ? schedule->hold->message : "",
                 failed ? std::optional<Time>(schedule->hold->failed_at) : std::nullopt);
}

}  // namespace linetally::alarms
