#include "internal/storage/event.h"

#include <memory>
#include <mutex>
#include <vector>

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

namespace {

// Idle decoders kept for the next calls: a decoder's parser buffers cost more
// to make than a line costs to decode.
constexpr size_t kIdleDecoders = 4;
// A decoder that has held a longer line keeps buffers that large; it is
// dropped rather than kept idle.
constexpr size_t kIdleDecoderLineBytes = 64 * 1024;

// The decoders DecodeEvent lends out, shared by every thread. (Not one
// thread_local decoder per thread: the Windows build frees a thread's
// thread_local storage before it runs the destructors of the objects in it,
// so a thread that ends would destroy its decoder from freed memory.)
class DecoderPool {
 public:
  std::unique_ptr<EventDecoder> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<EventDecoder> decoder = std::move(idle_.back());
        idle_.pop_back();
        return decoder;
      }
    }
    return std::make_unique<EventDecoder>();
  }

  void Give(std::unique_ptr<EventDecoder> decoder, size_t line_bytes) {
    if (line_bytes > kIdleDecoderLineBytes) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleDecoders) idle_.push_back(std::move(decoder));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<EventDecoder>> idle_;
};

DecoderPool& Decoders() {
  static DecoderPool* pool = new DecoderPool();  // never destroyed: threads may decode during exit
  return *pool;
}

}  // namespace

std::optional<Event> DecodeEvent(std::string_view line) {
  std::unique_ptr<EventDecoder> decoder = Decoders().Take();
  Event event;
  bool decoded = decoder->DecodeCopy(line, &event);
  Decoders().Give(std::move(decoder), line.size());
  if (!decoded) return std::nullopt;
  return event;
}

}  // namespace linetally::storage
