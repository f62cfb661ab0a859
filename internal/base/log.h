// The process-wide logger: one record per line on standard error in
// key=value form,
//   time=2026-06-24T20:57:20.123+02:00 level=INFO msg="starting linetally" version=1a2b3c4 port=8080
// "time" is local time with milliseconds; then "level", "msg" and the
// record's own attributes in the order given. A value that is empty or holds
// a blank, '=', '"' or a character that is not printable is written quoted
// with backslash escapes. Records below the minimum level (INFO by default)
// are dropped. Each record is written with one write; safe from any thread.

#ifndef LINETALLY_INTERNAL_BASE_LOG_H_
#define LINETALLY_INTERNAL_BASE_LOG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace linetally::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute of a record. The value is kept as text; `needs_quote_check`
// is false for values that can never need quoting (numbers).
class Attr {
 public:
  Attr(std::string_view key, std::string_view value);
  Attr(std::string_view key, const char* value);
  Attr(std::string_view key, const std::string& value);
  Attr(std::string_view key, int value);
  Attr(std::string_view key, int64_t value);
  Attr(std::string_view key, uint64_t value);
  Attr(std::string_view key, bool value);
  Attr(std::string_view key, const Error& value);
  Attr(std::string_view key, std::chrono::nanoseconds value);  // as "10s"
  Attr(std::string_view key, std::chrono::milliseconds value);
  Attr(std::string_view key, std::chrono::seconds value);

  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }

 private:
  std::string key_;
  std::string value_;
};

// Writes one record if `level` is at or above the minimum.
void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kError, msg, attrs);
}

// Formats one record line (with its final line feed) without writing it.
std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// Appends `value` to `out`, quoted and escaped when the rule above requires.
void AppendValue(std::string* out, std::string_view value);

void SetMinimumLevel(Level level);
// Redirects records (tests); an empty function restores standard error.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace linetally::log

#endif  // LINETALLY_INTERNAL_BASE_LOG_H_
