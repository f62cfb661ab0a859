// ReportBuilder computes the figures of a session's printable report in one
// pass over its events, in file order, holding only bounded lists:
//
//   events, polls (successful), failed polls, first and last event times;
//   products and batch codes seen (first 50 of each);
//   offline periods: a run of failed polls, from the first failure to the
//     next successful poll (or the last event), with their total;
//   program restarts: gaps between events longer than two polling periods
//     that end in a successful poll (a failed poll can itself take a minute,
//     so a gap ending in one counts only when longer than kLongGap);
//   the device type's figures (lomadata::ReportFields):
//   CW3: accepted and rejected counters at start and end and the packs they
//     counted in between (a counter that goes down was reset: its new value
//     counts from zero), rejects per 1000 packs, and min, mean and max of
//     mean weight, std dev and T1T2 %;
//   IQ4: accept and reject counters as above, the reject log entries (first
//     200 distinct ones) and the highest signal;
//   the device's settings and identity named by the type (the last value of
//     each and how often it changed);
//   lost spans: where ids skip numbers, the events between were recorded
//     but could not be kept (the disk refused them for longer than the
//     store could hold them): from the event before to the event after,
//     with the number of events missing (first 100 spans and the total).
//
// Finish writes them as one JSON object (see session_report.cc). One builder
// is used by one thread.

#ifndef LINETALLY_INTERNAL_HANDLERS_SESSION_REPORT_H_
#define LINETALLY_INTERNAL_HANDLERS_SESSION_REPORT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/sessions/run_log.h"
#include "internal/storage/event_line.h"
#include "plugins/lomadata/device_type.h"

namespace linetally::storage {
struct Event;
}

namespace linetally::handlers {

// What the report says about the session itself.
struct ReportSession {
  std::string id;
  std::string ip;
  std::string type;  // the device-type code; its type (lomadata::DeviceTypeFor) gives the figures
  Time connected_at;
  std::optional<Time> disconnected_at;  // absent while open
};

class ReportBuilder {
 public:
  // Polls are 10 s apart; gaps are judged against that.
  static constexpr int64_t kPollSeconds = 10;
  static constexpr int64_t kLongGap = 180;
  static constexpr size_t kMaxListed = 50;
  static constexpr size_t kMaxRejectLog = 200;
  static constexpr size_t kMaxPeriods = 100;
  // A setting's text kept for the header: a faulty device cannot make us
  // hold more than this per setting.
  static constexpr size_t kMaxSettingText = 200;

  explicit ReportBuilder(ReportSession session);

  void Add(const storage::Event& event);
  // The same for an event seen in its line, with its timestamp parsed;
  // texts are read from the line.
  void Add(const storage::EventLineView& event, const Time& timestamp);

  // The program's starts from the session's connect on, from the run log.
  // When the log began before the session's first event, the starts after
  // that event are its program restarts (a start without an ordered stop
  // before it marks a run that was killed or lost power), instead of the
  // gaps between events.
  void SetRunStarts(sessions::RunStarts runs) { runs_ = std::move(runs); }

  // The site and line name that heads the report; nothing when none is set.
  void SetSite(std::optional<std::string> site) { site_ = std::move(site); }

  // The JSON object.
  std::string Finish();

 private:
  // A device counter followed over the session.
  struct Counter {
    std::optional<double> start, end;
    double counted = 0;
    void Add(double value);
  };
  // Min, sum and max of a figure.
  struct Range {
    int64_t n = 0;
    double min = 0, max = 0, sum = 0;
    void Add(double value);
  };
  struct Period {
    Time from, to;
    int64_t polls = 0;
    bool open = false;
  };

  // A data value by key; nothing when absent or not a text.
  using Lookup = std::function<std::optional<std::string_view>(std::string_view key)>;

  void addAt(const Time& at, std::string_view command, bool success, const Lookup& text);
  static void addDistinct(std::vector<std::string>* list, std::set<std::string, std::less<>>* seen,
                          std::string_view value, size_t limit);
  void closeOffline(const Time& at);
  // Notes the span before an event whose id skips numbers.
  void noteId(int64_t id, const Time& at);

  ReportSession session_;
  const lomadata::ReportFields& fields_;
  int64_t events_ = 0, polls_ = 0, failed_ = 0;
  std::optional<Time> first_, last_;
  bool last_success_ = true;

  std::vector<std::string> products_, batches_;
  std::set<std::string, std::less<>> products_seen_, batches_seen_;

  std::optional<Period> offline_;  // the run of failed polls in progress
  std::vector<Period> offline_periods_;
  int64_t offline_count_ = 0;
  double offline_seconds_ = 0;

  std::optional<sessions::RunStarts> runs_;
  std::optional<std::string> site_;
  std::vector<Period> restarts_;
  int64_t restart_count_ = 0;

  Counter accepted_, rejected_;
  std::vector<Range> ranges_;  // one per fields_.ranges
  std::optional<double> highest_;
  struct LostSpan {
    Time from, to;
    int64_t events = 0;
  };
  std::optional<int64_t> last_id_;  // the largest id seen
  std::vector<LostSpan> lost_spans_;
  int64_t lost_events_ = 0;

  // The header settings' values (one per fields_.header): the last one
  // seen and how often it changed.
  struct SettingSeen {
    std::string last;
    int64_t changes = 0;
    bool seen = false;
  };
  std::vector<SettingSeen> header_;

  std::vector<std::string> reject_log_;
  std::set<std::string, std::less<>> reject_log_seen_;
  int64_t reject_log_count_ = 0;
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_SESSION_REPORT_H_
