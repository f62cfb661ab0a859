/*
 * Serialises a PollResult into compact JSON through JsonWriter. The top-level object writes "data"
 * and "error" only when present, then the four fixed keys. Each command's field map is nested as
 * an object of strings. ToJSON is AppendJSON into a fresh string.
 */
#include "plugins/lomadata/poll_result.h"

#include "internal/base/json_writer.h"

namespace lomadata {

namespace {

void writeError(linetally::JsonWriter* w, const PollError& error) {
  w->BeginObject();
  w->Key("type");
  w->String(error.Type);
  w->Key("message");
  w->String(error.Message);
  w->Key("retry_count");
  w->Int(error.RetryCount);
  // raw_data appears only when fields were kept, that is, for count or type failures.
  if (!error.RawData.empty()) {
    w->Key("raw_data");
    w->BeginArray();
    for (const std::string& field : error.RawData) w->String(field);
    w->EndArray();
  }
  w->EndObject();
}

void writeData(linetally::JsonWriter* w, const PollData& data) {
  // std::map iterates in ascending byte order of the keys.
  w->BeginObject();
  for (const auto& [command, fields] : data) {
    w->Key(command);
    w->BeginObject();
    for (const auto& [name, value] : fields) {
      w->Key(name);
      // Values are written as JSON strings even when they hold numbers.
      w->String(value);
    }
    w->EndObject();
  }
  w->EndObject();
}

}  // namespace

void AppendJSON(std::string* out, const PollResult& result) {
  linetally::JsonWriter w(out);
  w.BeginObject();
  if (result.Data) {
    w.Key("data");
    writeData(&w, *result.Data);
  }
  if (result.Error) {
    w.Key("error");
    writeError(&w, *result.Error);
  }
  w.Key("device_id");
  w.String(result.DeviceID);
  w.Key("timestamp");
  w.String(result.Timestamp);
  w.Key("protocol");
  w.String(result.Protocol);
  w.Key("success");
  w.Bool(result.Success);
  w.EndObject();
}

std::string ToJSON(const PollResult& result) {
  std::string out;
  AppendJSON(&out, result);
  return out;
}

}  // namespace lomadata
