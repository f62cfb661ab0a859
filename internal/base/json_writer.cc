/*
 * Writes JSON text. AppendJsonString escapes a string so that it carries no raw control, markup or
 * line-separator characters, and QuoteText quotes text for messages with visible escapes.
 * JsonWriter streams values into a caller's string, keeping a stack of open containers that places
 * commas and, in indented style, newlines; inside an object, Key or RawKey comes before each
 * value. WriteJsonValue feeds an already-encoded value back through a writer token by token, so it
 * nests within the writer's own commas and indentation.
 */
#include "internal/base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/base/utf8.h"

namespace linetally {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string* out, uint32_t r) {
  // Four hex digits of the low 16 bits; every caller passes a value below 0x10000, so no surrogate
  // pair is needed.
  char buf[6] = {'\\', 'u', kHex[(r >> 12) & 0xF], kHex[(r >> 8) & 0xF], kHex[(r >> 4) & 0xF],
                 kHex[r & 0xF]};
  out->append(buf, sizeof(buf));
}

// True for the ASCII bytes that JSON strings carry unchanged.
inline bool isPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain bytes in one go.
    size_t run = i;
    while (run < s.size() && isPlainJsonByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out->append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default: appendUnicodeEscape(out, c); break;  // controls and < > &
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t len = DecodeUtf8(s, i, &rune);
    if (len == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid in JSON but end lines in JavaScript source, so they are escaped;
    // other characters keep their original bytes.
    if (rune == 0x2028 || rune == 0x2029) {
      appendUnicodeEscape(out, rune);
    } else {
      out->append(s.data() + i, len);
    }
    i += len;
  }
  out->push_back('"');
}

JsonWriter::JsonWriter(std::string* out, Style style) : JsonWriter(out, style, 0) {}

// base_depth_ shifts every indent, so the output can sit inside text that is already indented that
// deep.
JsonWriter::JsonWriter(std::string* out, Style style, int base_depth)
    : out_(out), style_(style), base_depth_(base_depth) {}

void JsonWriter::newlineAndIndent(int depth) {
  out_->push_back('\n');
  // Two spaces per level: with base depth 1 and depth 2, the line starts with 6 spaces.
  out_->append(static_cast<size_t>(2 * (base_depth_ + depth)), ' ');
}

void JsonWriter::beforeValue() {
  // The value right after a key: Key already wrote the comma and the indent, so the flag is only
  // cleared.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no siblings, so it gets neither a comma nor an indent.
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_->push_back(',');
  level.empty = false;
  if (style_ == Style::kIndented) newlineAndIndent(static_cast<int>(stack_.size()));
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_->push_back('{');
  stack_.push_back({true, true});
}

void JsonWriter::EndObject() {
  // The closing bracket gets its own line only when the container had members, so empty ones print
  // as {} and []. A matching Begin call must have come first.
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && style_ == Style::kIndented) newlineAndIndent(static_cast<int>(stack_.size()));
  out_->push_back('}');
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_->push_back('[');
  stack_.push_back({false, true});
}

void JsonWriter::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && style_ == Style::kIndented) newlineAndIndent(static_cast<int>(stack_.size()));
  out_->push_back(']');
}

// Places the comma and indent itself, then sets after_key_ so that the value's beforeValue adds
// neither; it must be called inside an object.
void JsonWriter::Key(std::string_view key) {
  Level& level = stack_.back();
  if (!level.empty) out_->push_back(',');
  level.empty = false;
  if (style_ == Style::kIndented) newlineAndIndent(static_cast<int>(stack_.size()));
  AppendJsonString(out_, key);
  out_->push_back(':');
  if (style_ == Style::kIndented) out_->push_back(' ');
  after_key_ = true;
}

// The key arrives already quoted and escaped and is appended unchanged; WriteJsonValue passes
// member names through this way.
void JsonWriter::RawKey(std::string_view quoted_key) {
  Level& level = stack_.back();
  if (!level.empty) out_->push_back(',');
  level.empty = false;
  if (style_ == Style::kIndented) newlineAndIndent(static_cast<int>(stack_.size()));
  out_->append(quoted_key);
  out_->push_back(':');
  if (style_ == Style::kIndented) out_->push_back(' ');
  after_key_ = true;
}

void JsonWriter::String(std::string_view value) {
  beforeValue();
  AppendJsonString(out_, value);
}

void JsonWriter::Int(int64_t value) {
  beforeValue();
  char buf[24];
  // The 24-byte buffer holds any int64_t: the longest, -9223372036854775808, is 20 characters, so
  // to_chars cannot run out of room.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  (void)ec;
  out_->append(buf, end);
}

void JsonWriter::Bool(bool value) {
  beforeValue();
  out_->append(value ? "true" : "false");
}

void JsonWriter::Null() {
  beforeValue();
  out_->append("null");
}

// Appended as one value with no check; the caller answers for it being valid JSON.
void JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_->append(json);
}

namespace {

// The index just past the string whose opening quote is at `from`.
size_t quotedEnd(std::string_view json, size_t from) {
  size_t i = from + 1;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') return i + 1;
    // A backslash skips the byte after it, so an escaped quote does not end the string; an
    // unterminated string runs to the end of the text.
    i += c == '\\' ? 2 : 1;
  }
  return json.size();
}

}  // namespace

void WriteJsonValue(JsonWriter& writer, std::string_view json) {
  // Scalars and empty text go out unchanged as one Raw value.
  if (json.empty() || (json.front() != '{' && json.front() != '[')) {
    writer.Raw(json);
    return;
  }
  // One pass over the text; the writer keeps the nesting. A string right
  // after '{' or after ',' inside an object is a member name.
  std::vector<bool> in_object;
  bool expect_key = false;
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    switch (c) {
      case '{':
        writer.BeginObject();
        in_object.push_back(true);
        expect_key = true;
        ++i;
        break;
      case '[':
        writer.BeginArray();
        in_object.push_back(false);
        expect_key = false;
        ++i;
        break;
      case '}':
      case ']':
        // Only the first complete value is written; anything after its closing bracket is dropped.
        if (in_object.empty()) return;  // not one value: the rest is ignored
        if (c == '}') {
          writer.EndObject();
        } else {
          writer.EndArray();
        }
        in_object.pop_back();
        expect_key = false;
        ++i;
        if (in_object.empty()) return;
        break;
      case ',':
        // After a comma, a string is a member name only inside an object.
        expect_key = in_object.back();
        ++i;
        break;
      case ':':
        // Colons are dropped because RawKey writes its own.
        ++i;
        break;
      case '"': {
        const size_t end = quotedEnd(json, i);
        if (expect_key) {
          writer.RawKey(json.substr(i, end - i));
          expect_key = false;
        } else {
          writer.Raw(json.substr(i, end - i));
        }
        i = end;
        break;
      }
      default: {
        // A number or a literal runs to the next separator or closing bracket.
        const size_t end = std::min(json.find_first_of(",}]", i), json.size());
        writer.Raw(json.substr(i, end - i));
        i = end;
        break;
      }
    }
  }
  // Cut short: the writer's containers are closed all the same.
  for (; !in_object.empty(); in_object.pop_back()) {
    if (in_object.back()) {
      writer.EndObject();
    } else {
      writer.EndArray();
    }
  }
}

// Unlike AppendJsonString, bad bytes and ASCII controls become \x escapes, and <, > and & stay as
// they are.
std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t rune = 0;
      const size_t len = DecodeUtf8(s, i, &rune);
      // An invalid byte shows as its hex value (0xFF becomes \xff), and the scan goes on at the
      // next byte.
      if (len == 0) {
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        ++i;
        continue;
      }
      // C1 controls and the line/paragraph separators are not printable.
      if (rune < 0xA0 || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF || rune == 0xAD) {
        appendUnicodeEscape(&out, rune);
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        // Controls without a short escape and DEL print in hex: 0x1F as \x1f, 0x7F as \x7f.
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace linetally
