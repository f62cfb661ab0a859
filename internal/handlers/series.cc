#include "internal/handlers/series.h"

#include <algorithm>
#include <charconv>

#include "internal/base/json_writer.h"
#include "internal/handlers/number_text.h"
#include "internal/storage/event.h"
#include "internal/storage/event_decoder.h"
#include "internal/storage/event_line.h"

namespace linetally::handlers {
namespace {

void appendInt(std::string* out, int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out->append(digits, result.ptr);
}

// The members an event line in the store's own form starts with, up to
// "success": enough to pass over an event the series does not want without
// reading the rest of its line.
struct LineHead {
  int64_t id = 0;
  std::string_view command;
  bool success = false;
};

// Reads `text` at *pos when the line holds it there.
bool expect(std::string_view line, size_t* pos, std::string_view text) {
  if (line.compare(*pos, text.size(), text) != 0) return false;
  *pos += text.size();
  return true;
}

// The contents of a string at *pos that ends at the next quote and holds no
// escape; *pos then follows the closing quote.
std::optional<std::string_view> plainString(std::string_view line, size_t* pos) {
  size_t close = line.find('"', *pos);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view contents = line.substr(*pos, close - *pos);
  if (contents.find('\\') != std::string_view::npos) return std::nullopt;
  *pos = close + 1;
  return contents;
}

// The head of a line in the store's own form
// ({"id":N,"timestamp":"…","device_ip":"…","command":"…","success":…);
// nothing for any other line, which is then decoded in full.
std::optional<LineHead> peekHead(std::string_view line) {
  LineHead head;
  size_t pos = 0;
  if (!expect(line, &pos, "{\"id\":")) return std::nullopt;
  size_t digits_end = line.find(',', pos);
  if (digits_end == std::string_view::npos) return std::nullopt;
  auto [ptr, ec] = std::from_chars(line.data() + pos, line.data() + digits_end, head.id);
  if (ec != std::errc() || ptr != line.data() + digits_end) return std::nullopt;
  pos = digits_end;
  if (!expect(line, &pos, ",\"timestamp\":\"") || !plainString(line, &pos)) return std::nullopt;
  if (!expect(line, &pos, ",\"device_ip\":\"") || !plainString(line, &pos)) return std::nullopt;
  if (!expect(line, &pos, ",\"command\":\"")) return std::nullopt;
  std::optional<std::string_view> command = plainString(line, &pos);
  if (!command || !expect(line, &pos, ",\"success\":")) return std::nullopt;
  head.command = *command;
  if (expect(line, &pos, "true")) {
    head.success = true;
  } else if (!expect(line, &pos, "false")) {
    return std::nullopt;
  }
  return head;
}

// One array member "key":[...] of the answer, item by item.
template <class Items>
void appendArray(std::string* out, std::string_view key, size_t count, Items&& item) {
  out->append(",\"");
  out->append(key);
  out->append("\":[");
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out->push_back(',');
    item(out, i);
  }
  out->push_back(']');
}

void appendOptional(std::string* out, bool present, double value) {
  if (present) {
    AppendDouble(out, value);
  } else {
    out->append("null");
  }
}

}  // namespace

void SeriesBuilder::Figure::Add(double value) {
  if (n == 0 || value < min) min = value;
  if (n == 0 || value > max) max = value;
  sum += value;
  ++n;
}

void SeriesBuilder::Figure::Merge(const Figure& other) {
  if (other.n == 0) return;
  if (n == 0 || other.min < min) min = other.min;
  if (n == 0 || other.max > max) max = other.max;
  sum += other.sum;
  n += other.n;
}

void SeriesBuilder::Bucket::Merge(const Bucket& later) {
  points += later.points;
  v.Merge(later.v);
  a.Merge(later.a);
  if (later.has_r) {
    has_r = true;
    r = later.r;
  }
  rejects += later.rejects;
  errors += later.errors;
}

SeriesBuilder::SeriesBuilder(std::string type)
    : type_(std::move(type)), chart_(lomadata::DeviceTypeFor(type_).chart) {}

bool SeriesBuilder::Wants(std::string_view command, bool success) const {
  if (!success) return true;
  return command == chart_.point_command ||
         (!chart_.limits_command.empty() && command == chart_.limits_command);
}

int64_t SeriesBuilder::offsetOf(const Time& t) {
  if (!have_t0_) {
    have_t0_ = true;
    t0_ = t.seconds;
  }
  return std::max<int64_t>(0, t.seconds - t0_);
}

void SeriesBuilder::widen() {
  step_ *= 2;
  const size_t n = buckets_.size();
  for (size_t i = 0; i < n; ++i) {
    if (i == 0) continue;  // bucket 0 stays where it is
    Bucket moved = buckets_[i];
    if (i % 2 == 0) {
      buckets_[i / 2] = moved;
    } else {
      buckets_[i / 2].Merge(moved);
    }
  }
  buckets_.resize((n + 1) / 2);
  // One limits entry per bucket: a later entry that now shares its bucket
  // with the one before gives that one its values.
  std::vector<Limits> kept;
  for (Limits& entry : limits_) {
    if (!kept.empty() && kept.back().t / step_ == entry.t / step_) {
      kept.back().values = std::move(entry.values);
    } else {
      kept.push_back(std::move(entry));
    }
  }
  limits_ = std::move(kept);
}

SeriesBuilder::Bucket& SeriesBuilder::bucketAt(int64_t offset) {
  while (offset / step_ >= static_cast<int64_t>(kMaxSeriesBuckets)) widen();
  const size_t index = static_cast<size_t>(offset / step_);
  if (index >= buckets_.size()) buckets_.resize(index + 1);
  return buckets_[index];
}

std::optional<double> SeriesBuilder::numberOf(const Lookup& value, std::string_view key) {
  std::optional<std::string_view> text = value(key);
  if (!text) return std::nullopt;
  return ParseNumber(*text);
}

void SeriesBuilder::addLimits(int64_t offset, const Lookup& value) {
  std::string values;
  for (std::string_view key : chart_.limits) {
    if (!values.empty()) values.push_back(',');
    std::optional<std::string_view> text = value(key);
    if (!text || !AppendNumber(&values, *text)) values.append("null");
  }
  if (values == last_limits_) return;
  last_limits_ = values;
  bucketAt(offset);  // widens first when the change lies beyond the buckets
  // A change in the bucket of the last entry (or, with times that went
  // back, beyond the entries kept) replaces that entry's values.
  if (!limits_.empty() &&
      (limits_.back().t / step_ == offset / step_ || limits_.size() >= kMaxSeriesBuckets)) {
    limits_.back().values = std::move(values);
    return;
  }
  limits_.push_back(Limits{offset, std::move(values)});
}

void SeriesBuilder::Add(const storage::Event& event) {
  last_id_ = event.ID;
  addAt(event.Timestamp, event.Command, event.Success,
        [&event](std::string_view key) -> std::optional<std::string_view> {
          auto it = event.Data.find(key);
          if (it == event.Data.end() || !it->second.is_text()) return std::nullopt;
          return std::string_view(it->second.text());
        });
}

void SeriesBuilder::Add(const storage::EventLineView& event, const Time& timestamp) {
  last_id_ = event.ID;
  // Each text found is used before the next one is looked up, so one room
  // for texts with escapes serves them all.
  std::string command, text;
  addAt(timestamp, storage::StringText(event.Command, &command), event.Success,
        [&event, &text](std::string_view key) {
          return storage::FindDataText(event.Data, key, &text);
        });
}

void SeriesBuilder::AddLine(std::string_view line) {
  if (std::optional<LineHead> head = peekHead(line); head && !Wants(head->command, head->success)) {
    // Not wanted: its id still counts for "last_id" (a line caught half
    // written at the end of an open session's file included, whose event
    // the series would not use either).
    last_id_ = head->id;
    return;
  }
  storage::EventLineView view;
  if (!storage::ViewLine(line, &scratch_, &view)) return;
  std::string command;
  if (!Wants(storage::StringText(view.Command, &command), view.Success)) {
    last_id_ = view.ID;
    return;
  }
  std::optional<Time> timestamp = ParseRFC3339(view.Timestamp);
  if (!timestamp) return;
  Add(view, *timestamp);
}

void SeriesBuilder::addAt(const Time& timestamp, std::string_view command, bool success,
                          const Lookup& value) {
  if (!success) {
    ++bucketAt(offsetOf(timestamp)).errors;
    return;
  }
  if (!chart_.limits_command.empty() && command == chart_.limits_command) {
    addLimits(offsetOf(timestamp), value);
  }
  if (command != chart_.point_command) return;
  ++points_;
  Bucket& bucket = bucketAt(offsetOf(timestamp));
  ++bucket.points;
  if (auto v = numberOf(value, chart_.value)) bucket.v.Add(*v);
  if (!chart_.average.empty()) {
    if (auto a = numberOf(value, chart_.average)) bucket.a.Add(*a);
  }
  if (auto r = numberOf(value, chart_.reject_counter)) {
    if (last_counter_) bucket.rejects += *r >= *last_counter_ ? *r - *last_counter_ : *r;
    last_counter_ = *r;
    bucket.has_r = true;
    bucket.r = *r;
  }
}

void SeriesBuilder::Finish(const std::function<void(std::string_view)>& emit) {
  std::vector<size_t> with_points, with_errors;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (buckets_[i].points > 0) with_points.push_back(i);
    if (buckets_[i].errors > 0) with_errors.push_back(i);
  }
  std::string out;
  out.append("{\"type\":");
  {
    JsonWriter json(&out);
    json.String(type_);
  }
  out.append(",\"t0\":");
  appendInt(&out, t0_);
  out.append(",\"step\":");
  appendInt(&out, step_);
  out.append(",\"last_id\":");
  appendInt(&out, last_id_);
  const int64_t step = step_;
  auto points = [&](std::string_view key, auto&& item) {
    appendArray(&out, key, with_points.size(), [&](std::string* o, size_t i) {
      item(o, buckets_[with_points[i]], with_points[i]);
    });
    emit(out);
    out.clear();
  };
  points("t", [step](std::string* o, const Bucket&, size_t index) {
    appendInt(o, static_cast<int64_t>(index) * step);
  });
  points("n", [](std::string* o, const Bucket& b, size_t) { appendInt(o, b.points); });
  auto figure = [&](std::string_view key, Figure Bucket::* member) {
    const std::string name(key);
    points(name, [member](std::string* o, const Bucket& b, size_t) {
      const Figure& f = b.*member;
      appendOptional(o, f.n > 0, f.n > 0 ? f.sum / static_cast<double>(f.n) : 0);
    });
    points(name + "_min", [member](std::string* o, const Bucket& b, size_t) {
      appendOptional(o, (b.*member).n > 0, (b.*member).min);
    });
    points(name + "_max", [member](std::string* o, const Bucket& b, size_t) {
      appendOptional(o, (b.*member).n > 0, (b.*member).max);
    });
  };
  figure("v", &Bucket::v);
  if (!chart_.average.empty()) figure("a", &Bucket::a);
  points("r", [](std::string* o, const Bucket& b, size_t) { appendOptional(o, b.has_r, b.r); });
  points("rj", [](std::string* o, const Bucket& b, size_t) { AppendDouble(o, b.rejects); });
  if (!chart_.limits_command.empty()) {
    appendArray(&out, "limits", limits_.size(), [this](std::string* o, size_t i) {
      o->push_back('[');
      appendInt(o, limits_[i].t);
      o->push_back(',');
      o->append(limits_[i].values);
      o->push_back(']');
    });
  }
  appendArray(&out, "errors", with_errors.size(), [&](std::string* o, size_t i) {
    appendInt(o, static_cast<int64_t>(with_errors[i]) * step);
  });
  appendArray(&out, "error_counts", with_errors.size(),
              [&](std::string* o, size_t i) { appendInt(o, buckets_[with_errors[i]].errors); });
  out.push_back('}');
  emit(out);
}

std::string SeriesBuilder::Finish() {
  std::string whole;
  Finish([&whole](std::string_view piece) { whole.append(piece); });
  return whole;
}

}  // namespace linetally::handlers
