/*
 * Turns a session's events, fed one at a time through either Add overload, into the report's
 * figures and then one JSON object. Both overloads first check the event's id for skipped numbers
 * (noteId), then hand its time, command, success flag and a text lookup to addAt, which updates
 * the counts, the offline and restart periods, the distinct lists, the settings, the counters,
 * ranges and reject log. Finish counts an offline run still open at the last event, then writes
 * every figure in a fixed order. Run starts given through SetRunStarts replace the gap-based
 * restart count when the run log began before the first event. Lists stop growing at their kMax
 * caps while their totals keep counting.
 */
#include "internal/handlers/session_report.h"

#include <charconv>

#include "internal/base/json_writer.h"
#include "internal/handlers/number_text.h"
#include "internal/storage/event.h"
#include "internal/storage/event_line.h"

namespace linetally::handlers {
namespace {

// Fractional seconds, so that differences give gap lengths: {5 s, 500000000 ns} is 5.5.
double seconds(const Time& t) { return static_cast<double>(t.seconds) + t.nanos / 1e9; }

void writeNumber(JsonWriter& json, double value) {
  std::string text;
  AppendDouble(&text, value);
  json.Raw(text);
}

// An absent value is written as null, so the key is always present.
void writeOptional(JsonWriter& json, const std::optional<double>& value) {
  if (value) {
    writeNumber(json, *value);
  } else {
    json.Raw("null");
  }
}

void writeTime(JsonWriter& json, const std::optional<Time>& t) {
  if (t) {
    json.String(FormatRFC3339Nano(*t));
  } else {
    json.Raw("null");
  }
}

void writeStrings(JsonWriter& json, const std::vector<std::string>& list) {
  json.BeginArray();
  for (const std::string& s : list) json.String(s);
  json.EndArray();
}

}  // namespace

// The first value becomes start. Each later value adds its rise over the previous one; a drop is
// taken as a reset and adds the whole new value. For 100, 130, 5, 20: counted is 30 + 5 + 15 = 50,
// start 100, end 20.
void ReportBuilder::Counter::Add(double value) {
  if (!start) start = value;
  if (end) counted += value >= *end ? value - *end : value;
  end = value;
}

// min and max start at 0, so the first value sets both. Values 3 and 5 give min 3, max 5, sum 8, n
// 2, and a mean of 4 at Finish.
void ReportBuilder::Range::Add(double value) {
  if (n == 0 || value < min) min = value;
  if (n == 0 || value > max) max = value;
  sum += value;
  ++n;
}

ReportBuilder::ReportBuilder(ReportSession session)
    : session_(std::move(session)),
      fields_(lomadata::DeviceTypeFor(session_.type).report),
      ranges_(fields_.ranges.size()),
      header_(fields_.header.size()) {}

// Empty values and repeats are skipped. Once the list is full, later values are neither listed nor
// remembered, so the seen set stays bounded too. std::less<> lets a string_view be looked up
// without building a string.
void ReportBuilder::addDistinct(std::vector<std::string>* list,
                                std::set<std::string, std::less<>>* seen, std::string_view value,
                                size_t limit) {
  if (value.empty() || list->size() >= limit || seen->contains(value)) return;
  seen->emplace(value);
  list->emplace_back(value);
}

// Ends the open run at `at` and adds its length to the total. The period list stops at
// kMaxPeriods, but the count and the seconds keep growing.
void ReportBuilder::closeOffline(const Time& at) {
  if (!offline_) return;
  offline_->to = at;
  offline_seconds_ += seconds(offline_->to) - seconds(offline_->from);
  ++offline_count_;
  if (offline_periods_.size() < kMaxPeriods) offline_periods_.push_back(*offline_);
  offline_.reset();
}

void ReportBuilder::noteId(int64_t id, const Time& at) {
  // Ids are compared with the largest seen: one below it (a file written
  // by something else) marks nothing.
  if (last_id_ && last_ && id > *last_id_ + 1) {
    // noteId runs before addAt, so last_ is still the previous event's time. With a largest id of
    // 7 and an id of 11, the span from that time to this event misses 3 events.
    const int64_t missing = id - *last_id_ - 1;
    lost_events_ += missing;
    if (lost_spans_.size() < kMaxPeriods) lost_spans_.push_back(LostSpan{*last_, at, missing});
  }
  // last_id_ only rises. With ids 5, 3, 6, the 3 leaves it at 5, and the 6 then skips nothing.
  if (!last_id_ || id > *last_id_) last_id_ = id;
}

void ReportBuilder::Add(const storage::Event& event) {
  noteId(event.ID, event.Timestamp);
  addAt(event.Timestamp, event.Command, event.Success,
        [&event](std::string_view key) -> std::optional<std::string_view> {
          auto it = event.Data.find(key);
          if (it == event.Data.end() || !it->second.is_text()) return std::nullopt;
          return std::string_view(it->second.text());
        });
}

void ReportBuilder::Add(const storage::EventLineView& event, const Time& timestamp) {
  // Each text found is used before the next one is looked up, so one room
  // for texts with escapes serves them all.
  std::string command, text;
  noteId(event.ID, timestamp);
  // The command gets its own room because its view is used through all of addAt, while `text` is
  // overwritten by each lookup.
  addAt(timestamp, storage::StringText(event.Command, &command), event.Success,
        [&event, &text](std::string_view key) {
          return storage::FindDataText(event.Data, key, &text);
        });
}

void ReportBuilder::addAt(const Time& at, std::string_view command, bool success,
                          const Lookup& text) {
  auto number = [&text](std::string_view key) -> std::optional<double> {
    std::optional<std::string_view> value = text(key);
    if (!value) return std::nullopt;
    return ParseNumber(*value);
  };
  ++events_;
  if (last_) {
    double gap = seconds(at) - seconds(*last_);
    // Any failed event, or a successful poll, can end a restart gap. With 10 s polls, a successful
    // poll 25 s after the previous event counts (more than 20 s). A failed one counts only after
    // more than 180 s.
    bool starts_poll = !success || command == fields_.poll_command;
    if (starts_poll && (gap > kLongGap || (gap > 2 * kPollSeconds && success))) {
      ++restart_count_;
      if (restarts_.size() < kMaxPeriods) restarts_.push_back(Period{*last_, at, 0, false});
    }
  }
  // last_ is updated only after the gap check, so the gap is measured from the previous event.
  if (!first_) first_ = at;
  last_ = at;

  // A failure opens an offline run at its own time unless one is open, and counts one failed poll
  // in it. The early return means a failed event adds no other figure.
  if (!success) {
    ++failed_;
    if (!offline_) offline_ = Period{at, at, 0, true};
    ++offline_->polls;
    last_success_ = false;
    return;
  }
  // Only a successful poll ends an offline run; other successful commands leave it open.
  if (command == fields_.poll_command) {
    ++polls_;
    closeOffline(at);
  }
  last_success_ = true;

  if (std::optional<std::string_view> product = text(fields_.product_field)) {
    addDistinct(&products_, &products_seen_, *product, kMaxListed);
  }
  if (std::optional<std::string_view> batch = text(fields_.batch_field)) {
    addDistinct(&batches_, &batches_seen_, *batch, kMaxListed);
  }

  // The first sighting counts no change. Values A, A, B, A give 2 changes, with A kept as the last
  // value.
  for (size_t i = 0; i < header_.size(); ++i) {
    if (command != fields_.header[i].command) continue;
    std::optional<std::string_view> value = text(fields_.header[i].field);
    if (!value) continue;
    SettingSeen& seen = header_[i];
    if (seen.seen && seen.last != *value) ++seen.changes;
    if (!seen.seen || seen.last != *value) seen.last.assign(value->substr(0, kMaxSettingText));
    seen.seen = true;
  }
  // Counter, range and highest figures come only from the type's counters command.
  if (command == fields_.counters_command) {
    if (auto v = number(fields_.accepted.field)) accepted_.Add(*v);
    if (auto v = number(fields_.rejected.field)) rejected_.Add(*v);
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (auto v = number(fields_.ranges[i].field)) ranges_[i].Add(*v);
    }
    if (!fields_.highest.key.empty()) {
      if (auto v = number(fields_.highest.field); v && (!highest_ || *v > *highest_)) highest_ = *v;
    }
  }
  if (!fields_.reject_log_command.empty() && command == fields_.reject_log_command) {
    // "0": the number of records; then the fields of each record.
    const int width = fields_.reject_log_record_fields;
    // Record i's fields are under keys i*width+1 to i*width+width. With width 3, record 1 joins
    // keys "4", "5" and "6" with spaces. A count outside 1..9999 reads as no records, and a
    // missing key ends its record early.
    std::optional<double> records = number("0");
    int n = records && *records > 0 && *records < 10000 ? static_cast<int>(*records) : 0;
    for (int i = 0; i < n; ++i) {
      std::string entry;
      for (int k = 1; k <= width; ++k) {
        std::optional<std::string_view> part = text(std::to_string(i * width + k));
        if (!part) break;
        if (!entry.empty()) entry.push_back(' ');
        entry.append(*part);
      }
      // Entries already kept are counted once across events. reject_log_count_ also counts entries
      // beyond the kMaxRejectLog kept.
      if (entry.empty() || reject_log_seen_.contains(entry)) continue;
      ++reject_log_count_;
      if (reject_log_.size() < kMaxRejectLog) {
        reject_log_seen_.insert(entry);
        reject_log_.push_back(std::move(entry));
      }
    }
  }
}

std::string ReportBuilder::Finish() {
  // A run of failures still open is counted up to the last event; the copy is what marks it
  // ongoing below.
  std::optional<Period> still_offline = offline_;
  if (still_offline && last_) {
    still_offline->to = *last_;
    offline_seconds_ += seconds(still_offline->to) - seconds(still_offline->from);
    ++offline_count_;
    if (offline_periods_.size() < kMaxPeriods) offline_periods_.push_back(*still_offline);
  }

  std::string out;
  JsonWriter json(&out);
  json.BeginObject();
  json.Key("session");
  json.BeginObject();
  json.Key("id");
  json.String(session_.id);
  json.Key("ip");
  json.String(session_.ip);
  json.Key("type");
  json.String(session_.type);
  json.Key("connected_at");
  json.String(FormatRFC3339(session_.connected_at));
  json.Key("disconnected_at");
  if (session_.disconnected_at) {
    json.String(FormatRFC3339(*session_.disconnected_at));
  } else {
    json.Raw("null");
  }
  json.EndObject();

  json.Key("site");
  if (site_) {
    json.String(*site_);
  } else {
    json.Raw("null");
  }
  json.Key("first_event");
  writeTime(json, first_);
  json.Key("last_event");
  writeTime(json, last_);
  json.Key("events");
  json.Int(events_);
  json.Key("polls");
  json.Int(polls_);
  json.Key("failed_polls");
  json.Int(failed_);
  json.Key("products");
  writeStrings(json, products_);
  json.Key("batch_codes");
  writeStrings(json, batches_);

  json.Key("offline_periods");
  json.BeginArray();
  for (const Period& p : offline_periods_) {
    json.BeginObject();
    json.Key("from");
    json.String(FormatRFC3339Nano(p.from));
    json.Key("to");
    json.String(FormatRFC3339Nano(p.to));
    json.Key("failed_polls");
    json.Int(p.polls);
    json.Key("ongoing");
    // Only the last period listed is marked ongoing, and only when a run was still open at the
    // end.
    json.Bool(&p == &offline_periods_.back() && still_offline.has_value());
    json.EndObject();
  }
  json.EndArray();
  json.Key("offline_count");
  json.Int(offline_count_);
  json.Key("offline_seconds");
  writeNumber(json, offline_seconds_);

  json.Key("restarts");
  json.BeginArray();
  for (const Period& p : restarts_) {
    json.BeginObject();
    json.Key("from");
    json.String(FormatRFC3339Nano(p.from));
    json.Key("to");
    json.String(FormatRFC3339Nano(p.to));
    json.EndObject();
  }
  json.EndArray();
  // Starts after the first event: the one that opened the session is
  // before it.
  // The log keeps its oldest starts when it has more than it keeps: the
  // ones it only counted are all later ones.
  std::vector<sessions::RunStart> restarted;
  // For example, with a first event at 12:00:05 and starts logged at 12:00:00 and 13:00:00, the
  // first start is skipped. The count is then 1 plus not_kept.
  const bool logged =
      runs_ && runs_->first_line && first_ && seconds(*runs_->first_line) < seconds(*first_);
  size_t logged_restarts = 0;
  if (logged) {
    logged_restarts = runs_->not_kept;
    for (const sessions::RunStart& start : runs_->starts) {
      if (seconds(start.at) <= seconds(*first_)) continue;
      ++logged_restarts;
      if (restarted.size() < kMaxPeriods) restarted.push_back(start);
    }
  }
  json.Key("restart_count");
  // Without a usable run log, the count comes from the gaps found in addAt, while the "restarts"
  // array above is written either way.
  json.Int(logged ? static_cast<int64_t>(logged_restarts) : restart_count_);
  json.Key("restarts_from");
  json.String(logged ? "run log" : "gaps between events");
  json.Key("program_starts");
  json.BeginArray();
  for (const sessions::RunStart& start : restarted) {
    json.BeginObject();
    json.Key("time");
    json.String(FormatRFC3339Nano(start.at));
    json.Key("after_ordered_stop");
    json.Bool(start.after_ordered_stop);
    json.EndObject();
  }
  json.EndArray();

  auto counter = [&json](std::string_view key, const Counter& c) {
    json.Key(key);
    json.BeginObject();
    json.Key("start");
    writeOptional(json, c.start);
    json.Key("end");
    writeOptional(json, c.end);
    json.Key("counted");
    writeNumber(json, c.counted);
    json.EndObject();
  };
  // A figure never seen is null; the mean is sum / n.
  auto range = [&json](std::string_view key, const Range& r) {
    json.Key(key);
    if (r.n == 0) {
      json.Raw("null");
      return;
    }
    json.BeginObject();
    json.Key("min");
    writeNumber(json, r.min);
    json.Key("mean");
    writeNumber(json, r.sum / static_cast<double>(r.n));
    json.Key("max");
    writeNumber(json, r.max);
    json.EndObject();
  };
  counter(fields_.accepted.key, accepted_);
  counter(fields_.rejected.key, rejected_);
  // Counted packs 990 accepted and 10 rejected give 10. It is null when no pack was counted.
  if (fields_.rejects_per_1000) {
    json.Key("rejects_per_1000");
    double packs = accepted_.counted + rejected_.counted;
    if (packs > 0) {
      writeNumber(json, rejected_.counted * 1000.0 / packs);
    } else {
      json.Raw("null");
    }
  }
  for (size_t i = 0; i < ranges_.size(); ++i) range(fields_.ranges[i].key, ranges_[i]);
  if (!fields_.highest.key.empty()) {
    json.Key(fields_.highest.key);
    writeOptional(json, highest_);
  }
  if (!fields_.reject_log_command.empty()) {
    json.Key("reject_log");
    writeStrings(json, reject_log_);
    json.Key("reject_log_count");
    json.Int(reject_log_count_);
  }
  json.Key("device_settings");
  json.BeginArray();
  // Every setting the type names is listed, with a null value when it never appeared.
  for (size_t i = 0; i < header_.size(); ++i) {
    json.BeginObject();
    json.Key("label");
    json.String(fields_.header[i].label);
    json.Key("value");
    if (header_[i].seen) {
      json.String(header_[i].last);
    } else {
      json.Raw("null");
    }
    json.Key("changes");
    json.Int(header_[i].changes);
    json.EndObject();
  }
  json.EndArray();
  // Headings are written only when the device type defines them.
  if (!fields_.reject_log_headings.empty()) {
    json.Key("reject_log_headings");
    json.BeginArray();
    for (std::string_view h : fields_.reject_log_headings) json.String(h);
    json.EndArray();
  }
  json.Key("lost_spans");
  json.BeginArray();
  for (const LostSpan& span : lost_spans_) {
    json.BeginObject();
    json.Key("from");
    json.String(FormatRFC3339Nano(span.from));
    json.Key("to");
    json.String(FormatRFC3339Nano(span.to));
    json.Key("events");
    json.Int(span.events);
    json.EndObject();
  }
  json.EndArray();
  // This is the total of missing events, including those in spans beyond the kMaxPeriods listed.
  json.Key("lost_events");
  json.Int(lost_events_);
  json.EndObject();
  return out;
}

}  // namespace linetally::handlers
