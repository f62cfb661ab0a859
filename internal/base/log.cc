/*
 * Formats each record as one key=value line and hands the whole line to a sink function, or to
 * standard error when none is set. The minimum level is an atomic, read without a lock. Formatting
 * happens outside the mutex and only the hand-off is serialized, so records written by this logger
 * from different threads never interleave.
 */
#include "internal/base/log.h"

#include <atomic>
#include <mutex>

#include "internal/base/json_writer.h"
#include "internal/base/platform.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace linetally::log {
namespace {

// Holds the Level's underlying value (-4, 0, 4 or 8), so comparing ints orders levels as the enum
// does.
std::atomic<int> g_min_level{static_cast<int>(Level::kInfo)};

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& sinkFunction() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

// True when `value` must be quoted: empty, or holding a blank, '=', '"',
// a control character or a character that is not printable.
bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      continue;
    }
    // Non-ASCII: invalid UTF-8, C1 controls, separators and Unicode blanks
    // need quoting; other characters are printable.
    uint32_t rune = 0;
    const size_t len = DecodeUtf8(value, i, &rune);
    // A length of 0 marks bytes that do not decode. Runes below U+00A0 that get here are the C1
    // controls. U+FEFF and the soft hyphen U+00AD are invisible, so all of these are quoted.
    if (len == 0 || rune < 0xA0 || IsUnicodeSpace(rune) || rune == 0xFEFF || rune == 0xAD) return true;
    // Skips the continuation bytes; the loop's ++i then moves past the last one.
    i += len - 1;
  }
  return false;
}

}  // namespace

Attr::Attr(std::string_view key, std::string_view value) : key_(key), value_(value) {}
Attr::Attr(std::string_view key, const char* value) : key_(key), value_(value) {}
Attr::Attr(std::string_view key, const std::string& value) : key_(key), value_(value) {}
Attr::Attr(std::string_view key, int value) : key_(key), value_(std::to_string(value)) {}
Attr::Attr(std::string_view key, int64_t value) : key_(key), value_(std::to_string(value)) {}
Attr::Attr(std::string_view key, uint64_t value) : key_(key), value_(std::to_string(value)) {}
Attr::Attr(std::string_view key, bool value) : key_(key), value_(value ? "true" : "false") {}
Attr::Attr(std::string_view key, const linetally::Error& value) : key_(key), value_(value.message()) {}
Attr::Attr(std::string_view key, std::chrono::nanoseconds value)
    : key_(key), value_(FormatDuration(value)) {}
Attr::Attr(std::string_view key, std::chrono::milliseconds value)
    : Attr(key, std::chrono::nanoseconds(value)) {}
Attr::Attr(std::string_view key, std::chrono::seconds value)
    : Attr(key, std::chrono::nanoseconds(value)) {}

void AppendValue(std::string* out, std::string_view value) {
  if (needsQuoting(value)) {
    out->append(QuoteText(value));
  } else {
    out->append(value);
  }
}

std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96 + msg.size());
  line.append("time=");
  line.append(FormatRFC3339Millis(Time::NowLocal()));
  line.append(" level=");
  line.append(levelName(level));
  line.append(" msg=");
  AppendValue(&line, msg);
  for (const Attr& attr : attrs) {
    line.push_back(' ');
    // Keys follow the same quoting rule as values. Example: msg "starting linetally" holds a blank
    // and is quoted, while version=1a2b3c4 is written bare.
    AppendValue(&line, attr.key());
    line.push_back('=');
    AppendValue(&line, attr.value());
  }
  line.push_back('\n');
  return line;
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // The level check comes before formatting, so a dropped record costs no clock read or string
  // building.
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return;
  const std::string line = FormatRecord(level, msg, attrs);
  // The lock is held while the sink runs, so sink calls never overlap and SetSink cannot swap the
  // function in the middle of a call.
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sinkFunction()) {
    sinkFunction()(line);
  } else {
    platform::WriteStderr(line);
  }
}

void SetMinimumLevel(Level level) { g_min_level.store(static_cast<int>(level)); }

void SetSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sinkFunction() = std::move(sink);
}

}  // namespace linetally::log
