#include "internal/storage/event_decoder.h"

#include <simdjson.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json_names.h"
#include "internal/base/json_writer.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace linetally::storage {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;

static_assert(EventDecoder::kPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// The line member named `key`, matched without regard to case (all the
// members' names are lower case); nothing for another name.
std::optional<EventMember> lookUpMember(std::string_view key) {
  const FoldedName k(key);
  for (const EventMemberSpec& m : kEventMembers) {
    if (k == m.key) return m.member;
  }
  return std::nullopt;
}

std::string_view trimTrailingSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return trimTrailingSpace(s);
}

// How deeply arrays and objects may nest inside a value. Deeper values make
// the line undecodable: they would exhaust the stack and the parser's limit.
constexpr int kMaxNesting = 500;

// Checks one JSON value completely and, when `out` is set, appends it in the
// project's compact form: object keys in ascending order (the last of
// duplicates wins), strings escaped by the project's rules, numbers as
// written.
bool normalizeValue(ondemand::value value, std::string* out, int depth = 0) {
  if (depth > kMaxNesting) return false;
  ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case ondemand::json_type::object: {
      ondemand::object object;
      if (value.get_object().get(object) != simdjson::SUCCESS) return false;
      std::map<std::string, std::string> members;
      for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
        std::string member;
        if (!normalizeValue(field.value(), out != nullptr ? &member : nullptr, depth + 1)) return false;
        if (out != nullptr) members.insert_or_assign(members.end(), std::string(key), std::move(member));
      }
      if (out != nullptr) {
        out->push_back('{');
        bool first = true;
        for (const auto& [key, member] : members) {
          if (!first) out->push_back(',');
          first = false;
          AppendJsonString(out, key);
          out->push_back(':');
          out->append(member);
        }
        out->push_back('}');
      }
      return true;
    }
    case ondemand::json_type::array: {
      ondemand::array array;
      if (value.get_array().get(array) != simdjson::SUCCESS) return false;
      if (out != nullptr) out->push_back('[');
      bool first = true;
      for (auto element : array) {
        ondemand::value item;
        if (element.get(item) != simdjson::SUCCESS) return false;
        if (out != nullptr && !first) out->push_back(',');
        first = false;
        if (!normalizeValue(item, out, depth + 1)) return false;
      }
      if (out != nullptr) out->push_back(']');
      return true;
    }
    case ondemand::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS) return false;
      if (out != nullptr) AppendJsonString(out, text);
      return true;
    }
    case ondemand::json_type::number: {
      const std::string_view token = value.raw_json_token();
      ondemand::number number;
      if (value.get_number().get(number) != simdjson::SUCCESS) {
        // An integer too large for 64 bits is still a valid JSON number.
        double d = 0;
        if (value.get_double().get(d) != simdjson::SUCCESS) return false;
      }
      if (out != nullptr) out->append(trimTrailingSpace(token));
      return true;
    }
    case ondemand::json_type::boolean: {
      bool b = false;
      if (value.get_bool().get(b) != simdjson::SUCCESS) return false;
      if (out != nullptr) out->append(b ? "true" : "false");
      return true;
    }
    case ondemand::json_type::null: {
      bool is_null = false;
      if (value.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return false;
      if (out != nullptr) out->append("null");
      return true;
    }
  }
  return false;
}

// True when the value is JSON null (and consumes it then).
bool takeNull(ondemand::value& value, bool* ok) {
  ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) {
    *ok = false;
    return true;
  }
  if (type != ondemand::json_type::null) return false;
  bool is_null = false;
  *ok = value.is_null().get(is_null) == simdjson::SUCCESS && is_null;
  return true;
}

bool readString(ondemand::value value, std::string* out) {
  bool ok = true;
  if (takeNull(value, &ok)) return ok;  // null leaves the value as it was
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  if (out != nullptr) out->assign(text);
  return true;
}

// The event's "data": an object of any JSON values, or null (which clears
// it). A second "data" object adds to the first. Members are inserted with
// the end as hint: the store writes them in ascending order, so each lands
// after one comparison; a key out of order, or a duplicate (the last wins),
// takes the ordinary search.
bool readData(ondemand::value value, EventData* out) {
  bool ok = true;
  if (takeNull(value, &ok)) {
    if (ok && out != nullptr) out->clear();
    return ok;
  }
  ondemand::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    ondemand::value member;
    if (field.value().get(member) != simdjson::SUCCESS) return false;
    ondemand::json_type type;
    if (member.type().get(type) != simdjson::SUCCESS) return false;
    if (type == ondemand::json_type::string) {
      std::string_view text;
      if (member.get_string().get(text) != simdjson::SUCCESS) return false;
      if (out != nullptr) out->insert_or_assign(out->end(), std::string(key), DataValue(text));
    } else if (out != nullptr) {
      std::string json;
      if (!normalizeValue(member, &json)) return false;
      out->insert_or_assign(out->end(), std::string(key), DataValue::FromJson(std::move(json)));
    } else if (!normalizeValue(member, nullptr)) {
      return false;
    }
  }
  return true;
}

// Walks the members of one event object. With `out` null it only checks,
// along exactly the same path, and reports the id.
bool readEventObject(ondemand::object object, Event* out, int64_t* id) {
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    ondemand::value value;
    if (field.value().get(value) != simdjson::SUCCESS) return false;
    bool ok = true;
    const std::optional<EventMember> member = lookUpMember(key);
    if (!member) {
      // Ignored, but it must still be valid JSON.
      if (!normalizeValue(value, nullptr)) return false;
      continue;
    }
    switch (*member) {
      case EventMember::kID: {
        if (takeNull(value, &ok)) break;
        int64_t v = 0;
        if (value.get_int64().get(v) != simdjson::SUCCESS) return false;
        *id = v;
        break;
      }
      case EventMember::kTimestamp: {
        if (takeNull(value, &ok)) break;
        std::string_view text;
        if (value.get_string().get(text) != simdjson::SUCCESS) return false;
        const std::optional<Time> t = ParseRFC3339(text);
        if (!t) return false;
        if (out != nullptr) out->Timestamp = *t;
        break;
      }
      case EventMember::kDeviceIP:
        ok = readString(value, out != nullptr ? &out->DeviceIP : nullptr);
        break;
      case EventMember::kCommand:
        ok = readString(value, out != nullptr ? &out->Command : nullptr);
        break;
      case EventMember::kSuccess: {
        if (takeNull(value, &ok)) break;
        bool b = false;
        if (value.get_bool().get(b) != simdjson::SUCCESS) return false;
        if (out != nullptr) out->Success = b;
        break;
      }
      case EventMember::kData:
        ok = readData(value, out != nullptr ? &out->Data : nullptr);
        break;
      case EventMember::kError:
        ok = readString(value, out != nullptr ? &out->Error : nullptr);
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// Replaces each byte sequence that is not valid UTF-8 with U+FFFD, as a JSON
// decoder does inside strings (outside strings such bytes stay an error).
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t len = DecodeUtf8(s, i, &rune);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace

struct EventDecoder::Impl {
  ondemand::parser parser;
  std::string scratch;  // padded copy for the slow paths

  // Parses `line` (with `capacity` readable bytes) as an event. Returns the
  // parse error so that the caller can retry after invalid UTF-8.
  error_code Parse(std::string_view line, size_t capacity, Event* out, int64_t* id) {
    ondemand::document doc;
    error_code err =
        parser.iterate(simdjson::padded_string_view(line.data(), line.size(), capacity)).get(doc);
    if (err != simdjson::SUCCESS) return err;
    ondemand::json_type type;
    if ((err = doc.type().get(type)) != simdjson::SUCCESS) return err;
    if (type == ondemand::json_type::null) {
      // null decodes to an event with every member at its zero value. The
      // parser's reading of a bare atom may look at the bytes past the
      // line ("nullz" passed or not with what followed it), so the line
      // must hold "null" alone between blanks.
      if (trimBlanks(line) != "null") return simdjson::TAPE_ERROR;
      bool is_null = false;
      if ((err = doc.is_null().get(is_null)) != simdjson::SUCCESS) return err;
      if (!is_null) return simdjson::INCORRECT_TYPE;
    } else {
      ondemand::object object;
      if ((err = doc.get_object().get(object)) != simdjson::SUCCESS) return err;
      if (!readEventObject(object, out, id)) return simdjson::INCORRECT_TYPE;
    }
    // Anything after the value makes the line broken JSON.
    const char* trailing = nullptr;
    if (doc.current_location().get(trailing) == simdjson::SUCCESS) return simdjson::TRAILING_CONTENT;
    return simdjson::SUCCESS;
  }

  bool Run(std::string_view line, size_t capacity, Event* out, int64_t* id) {
    error_code err = Parse(line, capacity, out, id);
    if (err == simdjson::SUCCESS) return true;
    if (err != simdjson::UTF8_ERROR) return false;
    // Bytes that are not UTF-8 inside strings become U+FFFD; try again.
    if (out != nullptr) *out = Event{};
    *id = 0;
    std::string fixed = replaceInvalidUtf8(line);
    fixed.reserve(fixed.size() + kPadding);
    return Parse(fixed, fixed.capacity(), out, id) == simdjson::SUCCESS;
  }
};

EventDecoder::EventDecoder() : impl_(std::make_unique<Impl>()) {}
EventDecoder::~EventDecoder() = default;

bool EventDecoder::Decode(std::string_view line, size_t capacity, Event* out) {
  *out = Event{};
  int64_t id = 0;
  if (!impl_->Run(line, capacity, out, &id)) return false;
  out->ID = id;
  return true;
}

bool EventDecoder::Check(std::string_view line, size_t capacity, int64_t* id) {
  // Lines as the store writes them are recognised without the parser.
  if (CheckEventLine(line, id)) return true;
  *id = 0;
  return impl_->Run(line, capacity, nullptr, id);
}

bool EventDecoder::DecodeCopy(std::string_view line, Event* out) {
  std::string& scratch = impl_->scratch;
  scratch.reserve(line.size() + kPadding);
  scratch.assign(line);
  return Decode(scratch, scratch.capacity(), out);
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

DecoderPool& decoders() {
  static DecoderPool* pool = new DecoderPool();  // never destroyed: threads may decode during exit
  return *pool;
}

}  // namespace

std::optional<Event> DecodeEvent(std::string_view line) {
  std::unique_ptr<EventDecoder> decoder = decoders().Take();
  Event event;
  bool decoded = decoder->DecodeCopy(line, &event);
  decoders().Give(std::move(decoder), line.size());
  if (!decoded) return std::nullopt;
  return event;
}

bool ViewLine(std::string_view line, std::string* scratch, EventLineView* view) {
  if (ParseEventLine(line, view)) return true;
  std::optional<Event> event = DecodeEvent(line);
  if (!event) return false;
  ViewEvent(*event, scratch, view);
  return true;
}

}  // namespace linetally::storage
