#include "internal/handlers/columns_csv.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <climits>

#include "internal/base/platform.h"
#include "internal/handlers/csv_writer.h"
#include "internal/handlers/number_text.h"
#include "plugins/lomadata/device_type.h"

namespace linetally::handlers {
namespace {

constexpr std::string_view kFixedHeader =
    "id,local_time,utc_offset,utc_time,device_ip,device_type,command,success,error";

void appendDigits(std::string* out, int64_t value, int width) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  for (int n = static_cast<int>(result.ptr - digits); n < width; ++n) out->push_back('0');
  out->append(digits, result.ptr);
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A spreadsheet reads a cell that starts with one of these as a formula (or
// the start of one): such a text cell gets a leading apostrophe, which makes
// the cell text and is not shown.
bool startsLikeFormula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

// Whether `text` holds a control character (C0, DEL or C1).
bool hasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls, U+0080..U+009F: C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// `text` with every control character written as its JSON escape ("\n",
// "\t", "\u0000", "\u0085"), as the event file shows it: a NUL or an escape
// sequence from a device never reaches the spreadsheet raw.
std::string escapeControls(std::string_view text) {
  static const char k_hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      code = static_cast<unsigned char>(text[++i]);
    } else if (c >= 0x20 && c != 0x7f) {
      out.push_back(text[i]);
      continue;
    }
    switch (code) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(k_hex[code >> 4]);
        out.push_back(k_hex[code & 15]);
    }
  }
  return out;
}

}  // namespace

void AppendSpreadsheetText(std::string* out, std::string_view text) {
  if (hasControl(text)) {
    const std::string escaped = escapeControls(text);
    AppendSpreadsheetText(out, escaped);
    return;
  }
  // A number stays a number, a negative one included.
  if (startsLikeFormula(text) && !ParseNumber(text)) {
    std::string guarded = "'";
    guarded.append(text);
    AppendCsvField(out, guarded);
    return;
  }
  AppendCsvField(out, text);
}

namespace {

// "2026-06-24 " for a day number since 1970-01-01.
void appendDay(std::string* out, int64_t days) {
  AppendCivilDate(out, days);
  out->push_back(' ');
}

// "20:57:20.123" for a second of the day and the nanoseconds.
void appendClock(std::string* out, int64_t secs, int32_t nanos) {
  AppendClockTime(out, secs);
  out->push_back('.');
  appendDigits(out, nanos / 1000000, 3);
}

}  // namespace

void AppendSpreadsheetTime(std::string* out, const Time& t, int32_t offset_seconds) {
  const int64_t local = t.seconds + offset_seconds;
  const int64_t days = floorDiv(local, 86400);
  appendDay(out, days);
  appendClock(out, local - days * 86400, t.nanos);
}

void ColumnsCsv::appendTime(std::string* out, const Time& t, int32_t offset_seconds, DayText* cache) {
  const int64_t local = t.seconds + offset_seconds;
  const int64_t days = floorDiv(local, 86400);
  if (days != cache->day) {
    cache->day = days;
    cache->text.clear();
    appendDay(&cache->text, days);
  }
  out->append(cache->text);
  appendClock(out, local - days * 86400, t.nanos);
}

ColumnsCsv::ColumnsCsv(std::string type) : type_(std::move(type)) {
  // A command's columns stand together: its first one opens its range.
  const std::vector<lomadata::ExportColumn> fields = lomadata::DeviceTypeFor(type_).ExportColumns();
  for (size_t i = 0; i < fields.size(); ++i) {
    const lomadata::ExportColumn& field = fields[i];
    CommandColumns& entry = index_[field.command];
    if (i == 0 || fields[i - 1].command != field.command) entry.begin = columns_.size();
    entry.fields.emplace_back(field.field, columns_.size());
    columns_.push_back(Column{field.command + "." + field.field, field.numeric});
    entry.end = columns_.size();
  }
  for (auto& [command, entry] : index_) std::sort(entry.fields.begin(), entry.fields.end());
  cells_.resize(columns_.size());
  cell_texts_.resize(columns_.size());
  commas_.assign(columns_.size(), ',');
}

int32_t ColumnsCsv::localOffset(int64_t seconds) {
  const int64_t bucket = floorDiv(seconds, 900);
  if (bucket != offset_bucket_) {
    offset_bucket_ = bucket;
    offset_ = platform::LocalUtcOffset(seconds);
  }
  return offset_;
}

void ColumnsCsv::AppendHeader(std::string* out) const {
  out->append(kFixedHeader);
  for (const Column& column : columns_) {
    out->push_back(',');
    AppendCsvField(out, column.header);
  }
  out->append(",other_data\r\n");
}

void ColumnsCsv::appendFixed(std::string* out, std::string_view id, const Time& timestamp,
                             std::string_view device_ip, std::string_view command, bool success,
                             std::string_view error) {
  out->append(id);
  out->push_back(',');
  const int32_t offset = localOffset(timestamp.seconds);
  appendTime(out, timestamp, offset, &local_day_);
  out->push_back(',');
  AppendZoneOffset(out, offset);
  out->push_back(',');
  appendTime(out, timestamp, 0, &utc_day_);
  out->push_back(',');
  AppendSpreadsheetText(out, device_ip);
  out->push_back(',');
  AppendSpreadsheetText(out, type_);
  out->push_back(',');
  AppendSpreadsheetText(out, command);
  out->append(success ? ",true," : ",false,");
  AppendSpreadsheetText(out, error);
  other_.clear();
}

void ColumnsCsv::appendCells(std::string* out, bool plain, size_t begin, size_t end) {
  out->append(commas_.data(), begin);
  for (size_t i = begin; i < end; ++i) {
    out->push_back(',');
    std::string_view cell = cells_[i];
    if (cell.empty()) continue;
    cells_[i] = {};
    if (columns_[i].numeric && AppendNumber(out, cell)) continue;
    // Plain texts are printable ASCII without quotes, backslashes or line
    // breaks: only a comma, a leading blank or a formula's first character
    // asks for more.
    if (plain && cell.front() != ' ' && !startsLikeFormula(cell) &&
        cell.find(',') == std::string_view::npos) {
      out->append(cell);
      continue;
    }
    AppendSpreadsheetText(out, cell);
  }
  out->append(commas_.data(), commas_.size() - end);
  out->push_back(',');
  AppendCsvField(out, other_);
  out->append("\r\n");
}

void ColumnsCsv::AppendRecord(std::string* out, const storage::EventLineView& event) {
  // A line in the store's form always holds a valid time.
  const Time timestamp = ParseRFC3339(event.Timestamp).value_or(Time{});
  const std::string_view command = storage::StringText(event.Command, &texts_[1]);
  appendFixed(out, event.id_text, timestamp, storage::StringText(event.DeviceIP, &texts_[0]),
              command, event.Success, storage::StringText(event.Error, &texts_[2]));
  auto fields = index_.find(command);
  const std::vector<std::pair<std::string, size_t>>* known =
      fields == index_.end() ? nullptr : &fields->second.fields;
  const size_t begin = fields == index_.end() ? 0 : fields->second.begin;
  const size_t end = fields == index_.end() ? 0 : fields->second.end;
  size_t next = 0;
  // Both are in ascending key order: one walk over the two. A key that
  // holds an escape is none of the field names (which hold no character
  // that is escaped), and its order as written is not its text's.
  storage::DataMembers members(event);
  std::string_view key, value;
  bool is_text = false;
  while (members.Next(&key, &value, &is_text)) {
    if (known != nullptr && is_text && key.find('\\') == std::string_view::npos) {
      while (next < known->size() && (*known)[next].first < key) ++next;
      if (next < known->size() && (*known)[next].first == key) {
        const size_t column = (*known)[next].second;
        cells_[column] =
            event.plain_data ? value : storage::StringText(value, &cell_texts_[column]);
        continue;
      }
    }
    // Anything else goes to "other_data" as the line holds it: compact,
    // keys ascending, as the store writes data.
    other_.append(other_.empty() ? "{\"" : ",\"");
    other_.append(key);
    other_.append("\":");
    if (is_text) {
      other_.push_back('"');
      other_.append(value);
      other_.push_back('"');
    } else {
      other_.append(value);
    }
  }
  if (!other_.empty()) other_.push_back('}');
  appendCells(out, event.plain_data, begin, end);
}

std::string ColumnsFileName(std::string_view type, std::string_view ip, const Time& started) {
  std::string name = "tessaline-";
  for (char c : type) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
  if (type.empty()) name.append("device");
  name.push_back('-');
  for (char c : ip) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '.';
    name.push_back(plain ? c : '-');
  }
  name.push_back('-');
  std::string when;
  AppendSpreadsheetTime(&when, started, platform::LocalUtcOffset(started.seconds));
  // "2026-06-24 20:57:20.123" -> "2026-06-24-2057"
  name.append(when.substr(0, 10));
  name.push_back('-');
  name.append(when.substr(11, 2));
  name.append(when.substr(14, 2));
  name.append("-columns.csv");
  return name;
}

}  // namespace linetally::handlers
