/*
 * Encodes events and their data maps as compact JSON through a JsonWriter. Every event encoder
 * funnels into writeEventWithID, which walks kEventMembers when compiling, so member order and the
 * rules for leaving members out come from that one list. The overloads differ only in which id
 * they write.
 */
#include "internal/storage/event.h"

#include "internal/base/json_writer.h"
#include "internal/base/time.h"

namespace linetally::storage {

// The JSON text sits in the same field a text value uses, so only the flag tells json() from
// text(), and equality compares the flag as well.
DataValue DataValue::FromJson(std::string json) {
  DataValue value(std::move(json));
  value.is_json_ = true;
  return value;
}

void WriteEventData(JsonWriter& writer, const EventData& data) {
  writer.BeginObject();
  for (const auto& [name, value] : data) {
    writer.Key(name);
    // Text values are escaped as JSON strings, while stored JSON goes through WriteJsonValue so
    // that it is not quoted a second time.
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

void writeEventWithID(JsonWriter& writer, const Event& event, int64_t id) {
  writer.BeginObject();
  ForEachEventMember([&](auto index) {
    constexpr EventMemberSpec kM = kEventMembers[index];
    if constexpr (kM.member == EventMember::kID) {
      writer.Key(kM.key);
      writer.Int(id);
    } else if constexpr (kM.member == EventMember::kTimestamp) {
      writer.Key(kM.key);
      // An RFC 3339 text never needs escaping: write the opening quote
      // through the writer (which places the separator) and the rest
      // straight after it.
      writer.Raw("\"");
      AppendRFC3339Nano(writer.out(), event.Timestamp);
      writer.out()->push_back('"');
    } else if constexpr (kM.member == EventMember::kDeviceIP) {
      writer.Key(kM.key);
      writer.String(event.DeviceIP);
    } else if constexpr (kM.member == EventMember::kCommand) {
      writer.Key(kM.key);
      writer.String(event.Command);
    } else if constexpr (kM.member == EventMember::kSuccess) {
      writer.Key(kM.key);
      writer.Bool(event.Success);
    } else if constexpr (kM.member == EventMember::kData) {
      // The assertion ties skipping an empty map to the list's flag, so the readers that follow
      // kEventMembers and this writer cannot disagree.
      static_assert(kM.left_out_when_empty);
      if (!event.Data.empty()) {
        writer.Key(kM.key);
        WriteEventData(writer, event.Data);
      }
    } else if constexpr (kM.member == EventMember::kError) {
      static_assert(kM.left_out_when_empty);
      if (!event.Error.empty()) {
        writer.Key(kM.key);
        writer.String(event.Error);
      }
    }
  });
  writer.EndObject();
}

}  // namespace

void WriteEvent(JsonWriter& writer, const Event& event) { writeEventWithID(writer, event, event.ID); }

void AppendEventJSON(std::string* out, const Event& event) {
  JsonWriter writer(out);
  writeEventWithID(writer, event, event.ID);
}

// Writes `id` in place of event.ID, leaving the event itself unchanged.
void AppendEventJSON(std::string* out, const Event& event, int64_t id) {
  JsonWriter writer(out);
  writeEventWithID(writer, event, id);
}

}  // namespace linetally::storage
