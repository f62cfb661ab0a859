#include "internal/handlers/columns_csv.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <climits>

#include "internal/base/platform.h"
#include "internal/handlers/csv_writer.h"
#include "internal/handlers/number_text.h"
#include "internal/storage/event.h"
#include "plugins/lomadata/commands.h"

namespace linetally::handlers {
namespace {

constexpr std::string_view kFixedHeader =
    "id,local_time,utc_offset,utc_time,device_ip,device_type,command,success,error";

void AppendDigits(std::string* out, int64_t value, int width) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  for (int n = static_cast<int>(result.ptr - digits); n < width; ++n) out->push_back('0');
  out->append(digits, result.ptr);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = year + (*m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void AppendOffset(std::string* out, int32_t offset_seconds) {
  int minutes = offset_seconds / 60;
  out->push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendDigits(out, minutes / 60, 2);
  out->push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

}  // namespace

namespace {

// "2026-06-24 " for a day number since 1970-01-01.
void AppendDay(std::string* out, int64_t days) {
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  AppendDigits(out, year, 4);
  out->push_back('-');
  AppendDigits(out, month, 2);
  out->push_back('-');
  AppendDigits(out, day, 2);
  out->push_back(' ');
}

// "20:57:20.123" for a second of the day and the nanoseconds.
void AppendClock(std::string* out, int64_t secs, int32_t nanos) {
  AppendDigits(out, secs / 3600, 2);
  out->push_back(':');
  AppendDigits(out, secs / 60 % 60, 2);
  out->push_back(':');
  AppendDigits(out, secs % 60, 2);
  out->push_back('.');
  AppendDigits(out, nanos / 1000000, 3);
}

}  // namespace

void AppendSpreadsheetTime(std::string* out, const Time& t, int32_t offset_seconds) {
  const int64_t local = t.seconds + offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  AppendDay(out, days);
  AppendClock(out, local - days * 86400, t.nanos);
}

void ColumnsCsv::AppendTime(std::string* out, const Time& t, int32_t offset_seconds, DayText* cache) {
  const int64_t local = t.seconds + offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  if (days != cache->day) {
    cache->day = days;
    cache->text.clear();
    AppendDay(&cache->text, days);
  }
  out->append(cache->text);
  AppendClock(out, local - days * 86400, t.nanos);
}

ColumnsCsv::ColumnsCsv(std::string type) : type_(std::move(type)) {
  std::vector<lomadata::CommandConfig> commands =
      type_ == "cw3" ? lomadata::DefaultCW3Commands() : lomadata::DefaultIQ4Commands();
  for (const lomadata::CommandConfig& command : commands) {
    if (command.FieldSpecs == nullptr) continue;
    CommandColumns& entry = index_[command.Name];
    entry.begin = columns_.size();
    for (const lomadata::FieldSpec& spec : *command.FieldSpecs) {
      entry.fields.emplace_back(spec.Name, columns_.size());
      columns_.push_back(Column{command.Name + "." + spec.Name,
                                spec.Type == lomadata::FieldTypeInteger || spec.Type == lomadata::FieldTypeReal});
    }
    entry.end = columns_.size();
    std::sort(entry.fields.begin(), entry.fields.end());
  }
  cells_.resize(columns_.size());
  commas_.assign(columns_.size(), ',');
}

int32_t ColumnsCsv::LocalOffset(int64_t seconds) {
  const int64_t bucket = FloorDiv(seconds, 900);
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

void ColumnsCsv::AppendFixed(std::string* out, std::string_view id, const Time& timestamp,
                             std::string_view device_ip, std::string_view command, bool success,
                             std::string_view error) {
  out->append(id);
  out->push_back(',');
  const int32_t offset = LocalOffset(timestamp.seconds);
  AppendTime(out, timestamp, offset, &local_day_);
  out->push_back(',');
  AppendOffset(out, offset);
  out->push_back(',');
  AppendTime(out, timestamp, 0, &utc_day_);
  out->push_back(',');
  AppendCsvField(out, device_ip);
  out->push_back(',');
  AppendCsvField(out, type_);
  out->push_back(',');
  AppendCsvField(out, command);
  out->append(success ? ",true," : ",false,");
  AppendCsvField(out, error);
  other_.clear();
}

void ColumnsCsv::AppendCells(std::string* out, bool plain, size_t begin, size_t end) {
  out->append(commas_.data(), begin);
  for (size_t i = begin; i < end; ++i) {
    out->push_back(',');
    std::string_view cell = cells_[i];
    if (cell.empty()) continue;
    cells_[i] = {};
    if (columns_[i].numeric && AppendNumber(out, cell)) continue;
    if (plain && cell.front() != ' ' && cell.find(',') == std::string_view::npos) {
      out->append(cell);
      continue;
    }
    AppendCsvField(out, cell);
  }
  out->append(commas_.data(), commas_.size() - end);
  out->push_back(',');
  AppendCsvField(out, other_);
  out->append("\r\n");
}

void ColumnsCsv::AppendRecord(std::string* out, const storage::Event& event) {
  char id[24];
  auto id_end = std::to_chars(id, id + sizeof(id), event.ID).ptr;
  AppendFixed(out, std::string_view(id, static_cast<size_t>(id_end - id)), event.Timestamp, event.DeviceIP,
              event.Command, event.Success, event.Error);
  auto fields = index_.find(event.Command);
  size_t begin = 0, end = 0;
  if (fields == index_.end()) {
    if (!event.Data.empty()) storage::AppendEventDataJSON(&other_, event.Data);
  } else {
    begin = fields->second.begin;
    end = fields->second.end;
    // Both are in ascending key order: one walk over the two.
    const auto& known = fields->second.fields;
    auto column = known.begin();
    storage::EventData extra;
    for (const auto& [key, value] : event.Data) {
      while (column != known.end() && column->first < key) ++column;
      if (column != known.end() && column->first == key && value.is_text()) {
        cells_[column->second] = value.text();
      } else {
        extra.emplace(key, value);
      }
    }
    if (!extra.empty()) storage::AppendEventDataJSON(&other_, extra);
  }
  AppendCells(out, false, begin, end);
}

void ColumnsCsv::AppendRecord(std::string* out, const EventLineParts& parts, const Time& timestamp) {
  AppendFixed(out, parts.id, timestamp, parts.device_ip, parts.command, parts.success, parts.error);
  auto fields = index_.find(parts.command);
  const std::vector<std::pair<std::string, size_t>>* known =
      fields == index_.end() ? nullptr : &fields->second.fields;
  const size_t begin = fields == index_.end() ? 0 : fields->second.begin;
  const size_t end = fields == index_.end() ? 0 : fields->second.end;
  size_t next = 0;
  // {"key":"value",...}: plain texts without escapes (SplitEventLine's
  // promise), keys ascending.
  std::string_view data = parts.data;
  size_t pos = 1;
  while (pos < data.size() && data[pos] == '"') {
    size_t key_end = data.find('"', pos + 1);
    if (key_end == std::string_view::npos || key_end + 2 >= data.size()) break;
    std::string_view key = data.substr(pos + 1, key_end - pos - 1);
    size_t value_end = data.find('"', key_end + 3);
    if (value_end == std::string_view::npos) break;
    std::string_view value = data.substr(key_end + 3, value_end - key_end - 3);
    pos = value_end + 1;
    if (pos < data.size() && data[pos] == ',') ++pos;
    if (known != nullptr) {
      while (next < known->size() && (*known)[next].first < key) ++next;
      if (next < known->size() && (*known)[next].first == key) {
        cells_[(*known)[next].second] = value;
        continue;
      }
    }
    other_.append(other_.empty() ? "{\"" : ",\"");
    other_.append(key);
    other_.append("\":\"");
    other_.append(value);
    other_.push_back('"');
  }
  if (!other_.empty()) other_.push_back('}');
  AppendCells(out, true, begin, end);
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
