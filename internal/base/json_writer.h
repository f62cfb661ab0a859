// JsonWriter appends JSON text to a std::string. Every JSON byte the program
// emits goes through it, so the escaping rules live in one place:
//   - '<', '>' and '&' are written as \u003c, \u003e and \u0026;
//   - U+2028 and U+2029 as \u2028 and \u2029;
//   - bytes that are not valid UTF-8 become \ufffd;
//   - control characters as \n, \r, \t, or \u00XX; '"' and '\' escaped.
// Compact form has no blanks. Indented form puts each member and element on
// a line of its own, indented two blanks per level, with ": " after a key;
// an empty object or array stays "{}" or "[]".
//
// The writer does not reorder anything: callers write members in declared
// order and map keys in ascending byte order (std::map gives that order).
// A JsonWriter is not thread-safe; use one per output.

#ifndef LINETALLY_INTERNAL_BASE_JSON_WRITER_H_
#define LINETALLY_INTERNAL_BASE_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linetally {

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string* out, std::string_view s);

class JsonWriter {
 public:
  enum class Style { kCompact, kIndented };

  explicit JsonWriter(std::string* out, Style style = Style::kCompact);
  // Indented form with every line after the first starting at `base_depth`
  // levels (used when a document is written piece by piece).
  JsonWriter(std::string* out, Style style, int base_depth);

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // Writes a member name; the next value call writes its value.
  void Key(std::string_view key);
  // The same for a name that is already a quoted JSON string, escaped by
  // the rules above.
  void RawKey(std::string_view quoted_key);

  void String(std::string_view value);
  void Int(int64_t value);
  void Bool(bool value);
  void Null();
  // Writes `json`, which must already be one valid compact JSON value.
  // In indented form nested containers inside `json` are not re-indented.
  void Raw(std::string_view json);

  std::string* out() { return out_; }

 private:
  void beforeValue();
  void newlineAndIndent(int depth);

  struct Level {
    bool is_object;
    bool empty;
  };

  std::string* out_;
  Style style_;
  int base_depth_;
  bool after_key_ = false;
  std::vector<Level> stack_;
};

// Writes `json`, one valid compact JSON value whose strings are escaped by
// the rules above (as this writer wrote it), through `writer`: containers
// are walked member by member and element by element, so that the writer's
// style (indentation) applies to them too; strings, numbers and literals
// are copied as they are.
void WriteJsonValue(JsonWriter& writer, std::string_view json);

// Quotes `s` as a double-quoted literal with backslash escapes for quotes,
// backslashes and non-printable bytes, the way error texts show values
// ("got \"31Cxyz\""). Printable UTF-8 is kept; invalid bytes become \xNN.
std::string QuoteText(std::string_view s);

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_JSON_WRITER_H_
