#include "internal/handlers/series.h"

#include <charconv>

#include "internal/base/json_writer.h"
#include "internal/handlers/number_text.h"
#include "internal/storage/event.h"
#include "internal/storage/event_line.h"

namespace linetally::handlers {
namespace {

void AppendInt(std::string* out, int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out->append(digits, result.ptr);
}

void Separate(std::string* list) {
  if (!list->empty()) list->push_back(',');
}

}  // namespace

SeriesBuilder::SeriesBuilder(std::string type)
    : type_(std::move(type)), chart_(lomadata::DeviceTypeFor(type_).chart) {}

bool SeriesBuilder::Wants(std::string_view command, bool success) const {
  if (!success) return true;
  return command == chart_.point_command || (!chart_.limits_command.empty() && command == chart_.limits_command);
}

int64_t SeriesBuilder::SecondsOf(const Time& t) {
  if (!have_t0_) {
    have_t0_ = true;
    t0_ = t.seconds;
  }
  return t.seconds - t0_;
}

void SeriesBuilder::AppendValue(std::string* out, const Lookup& value, std::string_view key) {
  std::optional<std::string_view> text = value(key);
  if (!text || !AppendNumber(out, *text)) out->append("null");
}

void SeriesBuilder::AddLimits(int64_t t, const Lookup& value) {
  std::string values;
  for (std::string_view field : chart_.limits) {
    Separate(&values);
    AppendValue(&values, value, field);
  }
  if (values == last_limits_) return;
  last_limits_ = values;
  Separate(&limits_);
  limits_.push_back('[');
  AppendInt(&limits_, t);
  limits_.push_back(',');
  limits_.append(values);
  limits_.push_back(']');
}

void SeriesBuilder::Add(const storage::Event& event) {
  AddAt(event.Timestamp, event.Command, event.Success, [&event](std::string_view key) -> std::optional<std::string_view> {
    auto it = event.Data.find(key);
    if (it == event.Data.end() || !it->second.is_text()) return std::nullopt;
    return std::string_view(it->second.text());
  });
}

void SeriesBuilder::Add(const storage::EventLineView& event, const Time& timestamp) {
  // Each text found is used before the next one is looked up, so one room
  // for texts with escapes serves them all.
  std::string command, text;
  AddAt(timestamp, storage::StringText(event.Command, &command), event.Success,
        [&event, &text](std::string_view key) { return storage::FindDataText(event.Data, key, &text); });
}

void SeriesBuilder::AddAt(const Time& timestamp, std::string_view command, bool success, const Lookup& value) {
  if (!success) {
    Separate(&errors_);
    AppendInt(&errors_, SecondsOf(timestamp));
    return;
  }
  if (!chart_.limits_command.empty() && command == chart_.limits_command) {
    AddLimits(SecondsOf(timestamp), value);
  }
  if (command != chart_.point_command) return;
  ++points_;
  Separate(&t_);
  AppendInt(&t_, SecondsOf(timestamp));
  Separate(&v_);
  AppendValue(&v_, value, chart_.value);
  if (!chart_.average.empty()) {
    Separate(&a_);
    AppendValue(&a_, value, chart_.average);
  }
  Separate(&r_);
  AppendValue(&r_, value, chart_.reject_counter);
}

std::string SeriesBuilder::Finish() {
  std::string out;
  out.reserve(t_.size() + v_.size() + a_.size() + r_.size() + limits_.size() + errors_.size() + 96);
  out.append("{\"type\":");
  {
    JsonWriter json(&out);
    json.String(type_);
  }
  out.append(",\"t0\":");
  AppendInt(&out, t0_);
  auto array = [&out](std::string_view key, const std::string& items) {
    out.append(",\"");
    out.append(key);
    out.append("\":[");
    out.append(items);
    out.push_back(']');
  };
  array("t", t_);
  array("v", v_);
  if (!chart_.average.empty()) array("a", a_);
  array("r", r_);
  if (!chart_.limits_command.empty()) array("limits", limits_);
  array("errors", errors_);
  out.push_back('}');
  return out;
}

}  // namespace linetally::handlers
