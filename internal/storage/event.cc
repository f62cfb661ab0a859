#include "internal/storage/event.h"

#include "internal/storage/event_decoder.h"

namespace linetally::storage {

DataValue DataValue::FromJson(std::string json) {
  DataValue value(std::move(json));
  value.is_json_ = true;
  return value;
}

void WriteEventData(JsonWriter& writer, const EventData& data) {
  writer.BeginObject();
  for (const auto& [name, value] : data) {
    writer.Key(name);
    if (value.is_text()) {
      writer.String(value.text());
    } else {
      WriteJsonValue(writer, value.json());
    }
  }
  writer.EndObject();
}

void AppendEventDataJSON(std::string* out, const EventData& data) {
  JsonWriter writer(out);
  WriteEventData(writer, data);
}

namespace {

void WriteEventWithID(JsonWriter& writer, const Event& event, int64_t id) {
  writer.BeginObject();
  writer.Key("id");
  writer.Int(id);
  writer.Key("timestamp");
  // An RFC 3339 text never needs escaping: write the opening quote through
  // the writer (which places the separator) and the rest straight after it.
  writer.Raw("\"");
  AppendRFC3339Nano(writer.out(), event.Timestamp);
  writer.out()->push_back('"');
  writer.Key("device_ip");
  writer.String(event.DeviceIP);
  writer.Key("command");
  writer.String(event.Command);
  writer.Key("success");
  writer.Bool(event.Success);
  if (!event.Data.empty()) {
    writer.Key("data");
    WriteEventData(writer, event.Data);
  }
  if (!event.Error.empty()) {
    writer.Key("error");
    writer.String(event.Error);
  }
  writer.EndObject();
}

}  // namespace

void WriteEvent(JsonWriter& writer, const Event& event) { WriteEventWithID(writer, event, event.ID); }

void AppendEventJSON(std::string* out, const Event& event) {
  JsonWriter writer(out);
  WriteEventWithID(writer, event, event.ID);
}

void AppendEventJSON(std::string* out, const Event& event, int64_t id) {
  JsonWriter writer(out);
  WriteEventWithID(writer, event, id);
}

std::optional<Event> DecodeEvent(std::string_view line) {
  // One parser per thread, reused across calls.
  thread_local EventDecoder decoder;
  Event event;
  if (!decoder.DecodeCopy(line, &event)) return std::nullopt;
  return event;
}

}  // namespace linetally::storage
