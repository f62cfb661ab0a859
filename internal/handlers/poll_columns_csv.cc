/*
 * Writes the per-poll CSV by feeding each event to PollRows and writing a record whenever Add or
 * Finish hands back a completed row. Open writes the fixed header and then one header per
 * device-type column, and those columns come in the same order as the row cells that appendRow
 * writes later. The local zone offset is cached per 900-second bucket of the row time.
 */
#include "internal/handlers/poll_columns_csv.h"

#include <charconv>

#include "internal/base/platform.h"
#include "internal/handlers/columns_csv.h"
#include "internal/handlers/csv_writer.h"
#include "internal/handlers/number_text.h"

namespace linetally::handlers {
namespace {

constexpr std::string_view kFixedHeader =
    "poll,id,local_time,utc_offset,utc_time,device_ip,device_type,success,error";

// A zone offset is looked up once per quarter hour of the session: the
// system call behind it is slow next to writing a record.
constexpr int64_t kOffsetBucketSeconds = 900;

}  // namespace

PollColumnsCsv::PollColumnsCsv(std::string type) : type_(std::move(type)), rows_(type_) {}

void PollColumnsCsv::Open(std::string* out) {
  out->append(kUtf8Bom);
  out->append(kFixedHeader);
  for (const PollColumn& column : rows_.columns()) {
    out->push_back(',');
    AppendCsvField(out, column.header);
  }
  out->append(",other_data\r\n");
}

void PollColumnsCsv::Append(std::string* out, const storage::EventLineView& event) {
  if (rows_.Add(event)) appendRow(out, rows_.row());
}

void PollColumnsCsv::Close(std::string* out) {
  if (rows_.Finish()) appendRow(out, rows_.row());
}

void PollColumnsCsv::appendRow(std::string* out, const PollRow& row) {
  char digits[24];
  // 24 chars hold any int64 in decimal, so to_chars cannot fail here.
  auto end = std::to_chars(digits, digits + sizeof(digits), row.number).ptr;
  out->append(digits, end);
  out->push_back(',');
  out->append(row.first_id);
  out->push_back(',');
  // Floor division: for -1 seconds, -1 / 900 is 0, and subtracting 1 gives bucket -1, so times
  // before the epoch do not share bucket 0 with the first quarter hour after it.
  const int64_t bucket =
      row.time.seconds / kOffsetBucketSeconds - (row.time.seconds % kOffsetBucketSeconds < 0);
  // offset_bucket_ starts at INT64_MIN, so the first row always looks the offset up.
  if (bucket != offset_bucket_) {
    offset_bucket_ = bucket;
    offset_ = platform::LocalUtcOffset(row.time.seconds);
  }
  AppendSpreadsheetTime(out, row.time, offset_);
  out->push_back(',');
  AppendZoneOffset(out, offset_);
  out->push_back(',');
  // UTC time is the same instant written with offset 0.
  AppendSpreadsheetTime(out, row.time, 0);
  out->push_back(',');
  AppendSpreadsheetText(out, row.device_ip);
  out->push_back(',');
  AppendSpreadsheetText(out, type_);
  out->append(row.success ? ",true," : ",false,");
  AppendSpreadsheetText(out, row.error);
  const std::vector<PollColumn>& columns = rows_.columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    out->push_back(',');
    const std::string& cell = row.cells[i];
    // An unanswered cell leaves the field empty; a numeric column's cell that parses as a number
    // is written bare in normal form, and anything else is written as text.
    if (cell.empty()) continue;
    if (columns[i].numeric && AppendNumber(out, cell)) continue;
    AppendSpreadsheetText(out, cell);
  }
  out->push_back(',');
  AppendCsvField(out, row.other_data);
  out->append("\r\n");
}

}  // namespace linetally::handlers
