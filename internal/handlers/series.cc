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

SeriesBuilder::SeriesBuilder(std::string type) : type_(std::move(type)), cw3_(type_ == "cw3") {}

bool SeriesBuilder::Wants(std::string_view command, bool success) const {
  if (!success) return true;
  if (cw3_) return command == "current_stats" || command == "product_settings";
  return command == "general";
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
  AppendValue(&values, value, "nominal");
  values.push_back(',');
  AppendValue(&values, value, "low_reject");
  values.push_back(',');
  AppendValue(&values, value, "high_reject");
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
  if (cw3_ && command == "product_settings") {
    AddLimits(SecondsOf(timestamp), value);
    return;
  }
  if (command != (cw3_ ? "current_stats" : "general")) return;
  ++points_;
  Separate(&t_);
  AppendInt(&t_, SecondsOf(timestamp));
  Separate(&v_);
  AppendValue(&v_, value, cw3_ ? "mean_weight" : "current_resultant");
  if (!cw3_) {
    Separate(&a_);
    AppendValue(&a_, value, "avg_resultant_all");
  }
  Separate(&r_);
  AppendValue(&r_, value, cw3_ ? "packs_rejected_total" : "reject_count");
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
  if (!cw3_) array("a", a_);
  array("r", r_);
  if (cw3_) array("limits", limits_);
  array("errors", errors_);
  out.push_back('}');
  return out;
}

}  // namespace linetally::handlers
