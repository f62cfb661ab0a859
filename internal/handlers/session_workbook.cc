/*
 * Turns a session's event file into an .xlsx workbook through libxlsxwriter. WriteSessionWorkbook
 * opens a Workbook, which keeps its first failure and turns every later call into a no-op, and
 * writes the Polls sheet's header rows. It then feeds each event to PollRows, writes each
 * completed row, and gathers FigureStats, and writes the Summary sheet last from those totals. The
 * limits come from a second, separate read of the same file by firstLimits. Cell values pass
 * through cellText, excelTime, deviceTime and deviceDate, and one LocalOffsets caches the zone
 * offset for every time written.
 */
#include "internal/handlers/session_workbook.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/platform.h"
#include "internal/handlers/columns_csv.h"
#include "internal/handlers/number_text.h"
#include "internal/handlers/poll_rows.h"
#include "internal/storage/event_file.h"

namespace linetally::handlers {
namespace {

// The limits are looked for in the session's first events only: they come
// with the first poll, and a session without them must not be read twice.
constexpr int kLimitScanEvents = 1000;
// Excel's longest cell text.
constexpr size_t kMaxCellText = 32767;
// Column widths in characters: a header's length, within these.
constexpr double kMinColumnWidth = 9;
constexpr double kMaxColumnWidth = 40;
constexpr double kTimeColumnWidth = 23;
// Days from Excel's day 0 (1899-12-30 in the 1900 date system) to
// 1970-01-01.
constexpr double kExcelUnixEpochDay = 25569;
// A zone offset is looked up once per quarter hour of the session.
constexpr int64_t kOffsetBucketSeconds = 900;

// What the summary and the header rows take from a device type's answers.
struct TypeFigures {
  std::string_view limits_command;
  std::vector<std::string_view> limits;
  std::string_view figures_command;
  std::vector<std::string_view> figures;
};

// Any type other than "cw3" gets the iq4 figures. The tables are function statics, so the
// string_views in them stay valid for the program's life and can be kept in FigureStats headers'
// sources and limit pairs.
const TypeFigures& figuresOf(std::string_view type) {
  static const TypeFigures cw3{"product_settings",
                               {"nominal", "low_reject", "high_reject", "tu1", "tu2"},
                               "current_stats",
                               {"mean_weight", "std_dev", "t1t2_percent", "giveaway_percent",
                                "packs_accepted", "packs_rejected_total"}};
  static const TypeFigures iq4{
      "general",
      {"threshold"},
      "general",
      {"current_resultant", "max_resultant_all", "accept_count", "reject_count"}};
  return type == "cw3" ? cw3 : iq4;
}

// Unix seconds shifted by the zone offset, as days past Excel's day 0, with nanoseconds kept as a
// fraction. For example, seconds 0 with offset 3600 gives 25569 + 3600/86400 = 25569.041666…
double excelTime(const Time& t, int32_t offset_seconds) {
  return kExcelUnixEpochDay +
         (static_cast<double>(t.seconds + offset_seconds) + t.nanos / 1e9) / 86400.0;
}

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only called after isDigits has passed, so each character adds one decimal digit; the callers'
// texts are at most four digits, far from int overflow.
int digitsValue(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// "hh:mm:ss" as a fraction of a day.
std::optional<double> deviceTime(std::string_view text) {
  // Needs exactly "hh:mm:ss" with two digits per part. For example, "07:30:00" gives 27000/86400 =
  // 0.3125, which the clock format shows as 07:30:00; "7:30:00" or "24:00:00" stays text.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  std::string_view h = text.substr(0, 2), m = text.substr(3, 2), s = text.substr(6, 2);
  if (!isDigits(h) || !isDigits(m) || !isDigits(s)) return std::nullopt;
  const int hours = digitsValue(h), minutes = digitsValue(m), seconds = digitsValue(s);
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return (hours * 3600 + minutes * 60 + seconds) / 86400.0;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of its counting year. Eras are
  // 400-year blocks of 146097 days, and 719468 is that count's day for 1970-01-01. For 1970-01-01:
  // y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "yyyy-mm-dd" as a spreadsheet date (whole days); a slash date is left
// alone: devices write it day first or month first.
std::optional<double> deviceDate(std::string_view text) {
  // The range check is per part only: a day up to 31 is accepted in every month. For example,
  // "1970-01-02" gives 25569 + 1 = 25570.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!isDigits(y) || !isDigits(m) || !isDigits(d)) return std::nullopt;
  const int year = digitsValue(y), month = digitsValue(m), day = digitsValue(d);
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return kExcelUnixEpochDay + static_cast<double>(daysFromCivil(year, month, day));
}

// A text as a cell takes it: control characters other than tab and line
// feed become spaces (XML cannot hold them), and it is cut to Excel's
// length at a character boundary.
std::string cellText(std::string_view text) {
  // The text is cut to 32767 bytes, not characters.
  std::string out(text.substr(0, std::min(text.size(), kMaxCellText)));
  if (text.size() > kMaxCellText) {
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  }
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') c = ' ';
  }
  return out;
}

// First, last, lowest, mean and highest of one figure over the session.
struct FigureStats {
  std::string header;
  int column = -1;
  int64_t count = 0;
  double first = 0, last = 0, low = 0, high = 0, sum = 0;
  int64_t changes = 0;

  // first is set only by the first value. changes counts values that differ from the one before.
  // For example, 5, 5, 6, 5 gives changes 2, low 5, high 6 and mean 21/4.
  void Add(double value) {
    if (count == 0) {
      first = low = high = value;
    } else {
      if (value != last) ++changes;
      low = std::min(low, value);
      high = std::max(high, value);
    }
    last = value;
    sum += value;
    ++count;
  }
};

// A workbook being written; every call after a failure does nothing and
// the first failure is kept.
class Workbook {
 public:
  Workbook(const std::string& file, const std::string& folder) : folder_(folder) {
    lxw_workbook_options options{};
    // In constant-memory mode libxlsxwriter flushes a row once a later row is started, so each
    // sheet must be written top to bottom. That is why the Summary sheet is filled only after
    // every poll row.
    options.constant_memory = LXW_TRUE;
    // libxlsxwriter keeps this pointer, so the folder is copied into the member folder_, which
    // lives as long as the workbook.
    options.tmpdir = folder_.data();
    options.use_zip64 = LXW_TRUE;
    book_ = workbook_new_opt(file.c_str(), &options);
    if (book_ == nullptr) status_ = Fail(Error("could not create the spreadsheet file " + file));
  }
  ~Workbook() {
    // Closing writes the file; a workbook given up half way is closed too,
    // so that its temporary files go.
    if (book_ != nullptr) workbook_close(book_);
  }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  bool ok() const { return static_cast<bool>(status_); }
  const Status& status() const { return status_; }
  lxw_workbook* book() { return book_; }

  lxw_worksheet* AddSheet(const char* name) {
    if (!ok()) return nullptr;
    lxw_worksheet* sheet = workbook_add_worksheet(book_, name);
    if (sheet == nullptr) status_ = Fail(Error(std::string("could not add the sheet ") + name));
    return sheet;
  }
  lxw_format* AddFormat() { return ok() ? workbook_add_format(book_) : nullptr; }

  // A failure after the first one is ignored, so status() reports the earliest cause.
  void Check(lxw_error error, std::string_view what) {
    if (error == LXW_NO_ERROR || !ok()) return;
    status_ = Fail(Error(std::string(what) + ": " + lxw_strerror(error)));
  }
  void Number(lxw_worksheet* s, int64_t row, int col, double value, lxw_format* format = nullptr) {
    if (ok())
      Check(worksheet_write_number(s, static_cast<lxw_row_t>(row), col, value, format),
            "writing a number");
  }
  void Text(lxw_worksheet* s, int64_t row, int col, std::string_view text,
            lxw_format* format = nullptr) {
    // Empty text writes no cell, so empty fields stay blank cells rather than empty strings.
    if (!ok() || text.empty()) return;
    const std::string cell = cellText(text);
    Check(worksheet_write_string(s, static_cast<lxw_row_t>(row), col, cell.c_str(), format),
          "writing a text");
  }
  void Boolean(lxw_worksheet* s, int64_t row, int col, bool value) {
    if (ok())
      Check(worksheet_write_boolean(s, static_cast<lxw_row_t>(row), col, value, nullptr),
            "writing a cell");
  }

  // Closes the workbook, which writes the file.
  Status Close() {
    // Close sets book_ to null so the destructor does not close the workbook a second time.
    // Calling Close twice returns the stored status.
    if (book_ == nullptr) return status_;
    lxw_error closed = workbook_close(book_);
    book_ = nullptr;
    Check(closed, "writing the spreadsheet file");
    return status_;
  }

 private:
  std::string folder_;
  lxw_workbook* book_ = nullptr;
  Status status_ = Ok();
};

// The cell formats of the workbook.
struct Formats {
  lxw_format* bold = nullptr;
  lxw_format* title = nullptr;
  lxw_format* time = nullptr;
  lxw_format* day = nullptr;
  lxw_format* clock = nullptr;

  explicit Formats(Workbook& book) {
    bold = book.AddFormat();
    title = book.AddFormat();
    time = book.AddFormat();
    day = book.AddFormat();
    clock = book.AddFormat();
    // After a failure AddFormat gave null pointers, so no setter is called on them.
    if (!book.ok()) return;
    format_set_bold(bold);
    format_set_bold(title);
    format_set_font_size(title, 13);
    format_set_num_format(time, "yyyy-mm-dd hh:mm:ss.000");
    format_set_num_format(day, "yyyy-mm-dd");
    format_set_num_format(clock, "hh:mm:ss");
  }
};

// The limits of the first answer of the limits command among the file's
// first events: field name and text, in the type's order.
std::vector<std::pair<std::string_view, std::string>> firstLimits(const std::string& event_path,
                                                                  const TypeFigures& figures) {
  std::vector<std::pair<std::string_view, std::string>> limits;
  // A type with no limits skips the extra pass over the file.
  if (figures.limits.empty()) return limits;
  auto reader = storage::EventFileReader::Open(event_path);
  if (!reader) return limits;
  storage::EventLineView event;
  std::string command;
  // Only the first successful answer of the limits command within the first kLimitScanEvents
  // events counts. A missing or unreadable file, or no such answer, gives an empty list.
  for (int n = 0; n < kLimitScanEvents; ++n) {
    Result<bool> more = (*reader)->NextView(&event);
    if (!more || !*more) break;
    if (!event.Success || storage::StringText(event.Command, &command) != figures.limits_command)
      continue;
    storage::DataMembers members(event);
    std::string_view key, value;
    bool is_text = false;
    std::vector<std::pair<std::string_view, std::string>> found;
    while (members.Next(&key, &value, &is_text)) {
      // Limits whose value is not a JSON string are ignored.
      if (!is_text) continue;
      for (std::string_view limit : figures.limits) {
        if (key == limit) found.emplace_back(limit, std::string(value));
      }
    }
    // found follows the answer's key order; this re-sorts it into the type's order. A key repeated
    // in the answer stays repeated.
    for (std::string_view limit : figures.limits) {
      for (auto& entry : found) {
        if (entry.first == limit) limits.push_back(std::move(entry));
      }
    }
    break;
  }
  return limits;
}

// The local zone offset, looked up once per quarter hour.
class LocalOffsets {
 public:
  int32_t At(int64_t seconds) {
    // Floor division, so negative times bucket correctly. For example, −1 s gives bucket −1 and
    // 1800 s gives bucket 2. The start value of bucket_ forces a lookup on the first call.
    const int64_t bucket = seconds / kOffsetBucketSeconds - (seconds % kOffsetBucketSeconds < 0);
    if (bucket != bucket_) {
      bucket_ = bucket;
      offset_ = platform::LocalUtcOffset(seconds);
    }
    return offset_;
  }

 private:
  int64_t bucket_ = std::numeric_limits<int64_t>::min();
  int32_t offset_ = 0;
};

std::string offsetText(int32_t offset) {
  std::string text;
  AppendZoneOffset(&text, offset);
  return text;
}

// The fixed columns of the polls sheet, before the field columns.
enum FixedColumn {
  kPollColumn,
  kLocalColumn,
  kUtcColumn,
  kOffsetColumn,
  kSuccessColumn,
  kErrorColumn,
  kFixedColumns
};

}  // namespace

// Drops the last 12 characters, the length of "-columns.csv", from the columns download name and
// appends ".xlsx".
std::string WorkbookFileName(const sessions::DeviceRecord& record) {
  std::string name = ColumnsFileName(record.Type, record.IP, record.ConnectedAt);
  constexpr std::string_view kColumnsEnd = "-columns.csv";
  name.resize(name.size() - kColumnsEnd.size());
  name.append(".xlsx");
  return name;
}

Status WriteSessionWorkbook(storage::EventFileReader& events, const std::string& event_path,
                            const sessions::DeviceRecord& record, const std::string& folder,
                            const std::string& file, int64_t max_rows) {
  const TypeFigures& type_figures = figuresOf(record.Type);
  PollRows rows(record.Type);
  const std::vector<PollColumn>& columns = rows.columns();
  LocalOffsets offsets;

  Workbook book(file, folder);
  // Summary is added first, so it is the first tab. worksheet_activate below still opens the
  // workbook on Polls.
  lxw_worksheet* summary = book.AddSheet("Summary");
  lxw_worksheet* polls = book.AddSheet("Polls");
  Formats formats(book);
  if (!book.ok()) return book.status();
  worksheet_activate(polls);

  // Header rows: the session, the limits, then the column header.
  std::string title = "Tessaline Reader: " + record.Type + " " + record.IP + ", session " +
                      record.ID + ", connected ";
  // This first lookup also fills the offset cache for the session start.
  const int32_t connected_offset = offsets.At(record.ConnectedAt.seconds);
  AppendSpreadsheetTime(&title, record.ConnectedAt, connected_offset);
  title.append(" ").append(offsetText(connected_offset));
  book.Text(polls, 0, 0, title, formats.title);
  // Limit pairs take two cells each: name at col 1, value at col 2, then cols 3 and 4, and so on.
  // A value that parses as a number becomes a number cell.
  const auto limits = firstLimits(event_path, type_figures);
  if (!limits.empty()) {
    book.Text(polls, 1, 0, "Limits", formats.bold);
    int col = 1;
    for (const auto& [name, value] : limits) {
      book.Text(polls, 1, col, std::string(type_figures.limits_command) + "." + std::string(name));
      if (std::optional<double> number = ParseNumber(value)) {
        book.Number(polls, 1, col + 1, *number);
      } else {
        book.Text(polls, 1, col + 1, value);
      }
      col += 2;
    }
  } else if (!type_figures.limits.empty()) {
    book.Text(polls, 1, 0, "Limits: not in the session's first poll");
  }
  // Row 3; row 2 is left blank.
  const int64_t header_row = kWorkbookHeaderRows - 1;
  const char* fixed[kFixedColumns] = {"poll",       "local_time", "utc_time",
                                      "utc_offset", "success",    "error"};
  for (int col = 0; col < kFixedColumns; ++col)
    book.Text(polls, header_row, col, fixed[col], formats.bold);
  const int other_column = kFixedColumns + static_cast<int>(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    book.Text(polls, header_row, kFixedColumns + static_cast<int>(i), columns[i].header,
              formats.bold);
  }
  book.Text(polls, header_row, other_column, "other_data", formats.bold);
  if (!book.ok()) return book.status();
  // Freezes the four header rows and the poll and local_time columns, the columns left of
  // kUtcColumn.
  worksheet_freeze_panes(polls, static_cast<lxw_row_t>(kWorkbookHeaderRows), kUtcColumn);
  worksheet_set_column(polls, kPollColumn, kPollColumn, kMinColumnWidth, nullptr);
  worksheet_set_column(polls, kLocalColumn, kUtcColumn, kTimeColumnWidth, nullptr);
  worksheet_set_column(polls, kOffsetColumn, kSuccessColumn, kMinColumnWidth + 1, nullptr);
  worksheet_set_column(polls, kErrorColumn, kErrorColumn, kMaxColumnWidth, nullptr);
  for (size_t i = 0; i < columns.size(); ++i) {
    // The header length plus 2 characters, kept between 9 and 40. For example, a 25-character
    // header gives width 27.
    const double width = std::clamp(static_cast<double>(columns[i].header.size()) + 2,
                                    kMinColumnWidth, kMaxColumnWidth);
    const lxw_col_t col = static_cast<lxw_col_t>(kFixedColumns + i);
    worksheet_set_column(polls, col, col, width, nullptr);
  }
  worksheet_set_column(polls, static_cast<lxw_col_t>(other_column),
                       static_cast<lxw_col_t>(other_column), kMaxColumnWidth, nullptr);

  // Which columns are device dates and times, and the summary's figures.
  std::vector<lxw_format*> column_format(columns.size(), nullptr);
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& field = columns[i].field;
    // A field matching both checks, such as one ending "_date_time", gets the clock format because
    // it is tested second.
    if (field == "date" || field.ends_with("_date")) column_format[i] = formats.day;
    if (field == "time" || field.ends_with("_time")) column_format[i] = formats.clock;
  }
  std::vector<FigureStats> figures;
  for (std::string_view limit : type_figures.limits) {
    // ColumnOf's −1 means the field has no column, so that figure is left out of the summary.
    // Limits come before the main figures.
    int column = rows.ColumnOf(type_figures.limits_command, limit);
    if (column >= 0) figures.push_back(FigureStats{columns[column].header, column});
  }
  for (std::string_view figure : type_figures.figures) {
    int column = rows.ColumnOf(type_figures.figures_command, figure);
    if (column >= 0) figures.push_back(FigureStats{columns[column].header, column});
  }

  int64_t written = 0, failed = 0;
  std::optional<Time> first_poll, last_poll;
  auto add_row = [&](const PollRow& row) {
    if (!first_poll) first_poll = row.time;
    last_poll = row.time;
    if (!row.success) ++failed;
    // Statistics and poll counts cover every row, including rows past max_rows that never reach
    // the sheet.
    for (FigureStats& figure : figures) {
      if (std::optional<double> value = ParseNumber(row.cells[figure.column])) figure.Add(*value);
    }
    if (written >= max_rows) return;
    // Poll rows start below the header rows, at row 4 for the first written poll.
    const int64_t r = kWorkbookHeaderRows + written++;
    const int32_t offset = offsets.At(row.time.seconds);
    book.Number(polls, r, kPollColumn, static_cast<double>(row.number));
    book.Number(polls, r, kLocalColumn, excelTime(row.time, offset), formats.time);
    book.Number(polls, r, kUtcColumn, excelTime(row.time, 0), formats.time);
    book.Text(polls, r, kOffsetColumn, offsetText(offset));
    book.Boolean(polls, r, kSuccessColumn, row.success);
    book.Text(polls, r, kErrorColumn, row.error);
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string& cell = row.cells[i];
      if (cell.empty()) continue;
      const int col = kFixedColumns + static_cast<int>(i);
      std::optional<double> value;
      // Numeric columns get plain number cells. Date and time columns get their format only when
      // the value parses. Any value that does not parse falls back to text.
      if (columns[i].numeric) {
        value = ParseNumber(cell);
      } else if (column_format[i] == formats.clock) {
        value = deviceTime(cell);
      } else if (column_format[i] == formats.day) {
        value = deviceDate(cell);
      }
      if (value) {
        book.Number(polls, r, col, *value, columns[i].numeric ? nullptr : column_format[i]);
      } else {
        book.Text(polls, r, col, cell);
      }
    }
    book.Text(polls, r, other_column, row.other_data);
  };

  storage::EventLineView event;
  for (;;) {
    Result<bool> more = events.NextView(&event);
    if (!more || !*more) break;
    // Add reports true when a poll row is complete. Finish flushes the last, still pending row
    // once the events end. Checking the book after each event stops the read at the first write
    // failure.
    if (rows.Add(event)) add_row(rows.row());
    if (!book.ok()) return book.status();
  }
  if (rows.Finish()) add_row(rows.row());
  if (!book.ok()) return book.status();

  // The summary sheet.
  worksheet_set_column(summary, 0, 0, 34, nullptr);
  // Columns B to G are sized for the time values and the figure table.
  worksheet_set_column(summary, 1, 6, 23, nullptr);
  int64_t r = 0;
  book.Text(summary, r++, 0, "Tessaline Reader session summary", formats.title);
  r++;
  auto label = [&](std::string_view text) { book.Text(summary, r, 0, text, formats.bold); };
  label("Device type");
  book.Text(summary, r++, 1, record.Type);
  label("Device address");
  book.Text(summary, r++, 1, record.IP);
  label("Session");
  book.Text(summary, r++, 1, record.ID);
  label("Connected (local time)");
  book.Number(summary, r++, 1,
              excelTime(record.ConnectedAt, offsets.At(record.ConnectedAt.seconds)), formats.time);
  label("Disconnected (local time)");
  if (record.DisconnectedAt) {
    book.Number(summary, r++, 1,
                excelTime(*record.DisconnectedAt, offsets.At(record.DisconnectedAt->seconds)),
                formats.time);
  } else {
    book.Text(summary, r++, 1, "still open when downloaded");
  }
  label("Polls");
  book.Number(summary, r++, 1, static_cast<double>(rows.rows()));
  label("Failed polls");
  book.Number(summary, r++, 1, static_cast<double>(failed));
  if (first_poll) {
    label("First poll (local time)");
    book.Number(summary, r++, 1, excelTime(*first_poll, offsets.At(first_poll->seconds)),
                formats.time);
    label("Last poll (local time)");
    book.Number(summary, r++, 1, excelTime(*last_poll, offsets.At(last_poll->seconds)),
                formats.time);
  }
  // For example, 1,050,000 polls with max_rows 1,048,572 puts 1,428 on this line.
  if (rows.rows() > written) {
    label("Polls not on the sheet");
    book.Number(summary, r, 1, static_cast<double>(rows.rows() - written));
    book.Text(summary, r++, 2,
              "a sheet holds " + std::to_string(max_rows) +
                  " polls; the columns CSV download holds them all");
  }
  r++;
  const char* figure_header[] = {"Figure", "First", "Last", "Lowest", "Mean", "Highest", "Changes"};
  for (int col = 0; col < 7; ++col) book.Text(summary, r, col, figure_header[col], formats.bold);
  r++;
  for (const FigureStats& figure : figures) {
    book.Text(summary, r, 0, figure.header);
    // The mean is only computed when count > 0, so a figure with no numeric value never divides by
    // zero.
    if (figure.count > 0) {
      book.Number(summary, r, 1, figure.first);
      book.Number(summary, r, 2, figure.last);
      book.Number(summary, r, 3, figure.low);
      book.Number(summary, r, 4, figure.sum / static_cast<double>(figure.count));
      book.Number(summary, r, 5, figure.high);
      book.Number(summary, r, 6, static_cast<double>(figure.changes));
    } else {
      book.Text(summary, r, 1, "no value in the session");
    }
    r++;
  }
  return book.Close();
}

}  // namespace linetally::handlers
