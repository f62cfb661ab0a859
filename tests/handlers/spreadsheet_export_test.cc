// The spreadsheet downloads with one row per poll: how events are grouped
// into polls, the columns CSV with "?rows=poll", and the .xlsx workbook read
// back by another implementation (openpyxl) for its cell types, times, rows
// and summary.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/platform.h"
#include "internal/handlers/poll_rows.h"
#include "internal/handlers/session_workbook.h"
#include "internal/storage/event_file.h"
#include "internal/storage/event_line.h"
#include "tests/common/files.h"
#include "tests/common/platform_testing.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/handlers/api_fixture.h"

namespace linetally::handlers {
namespace {

using testing::ApiTest;
using testing::ClosedSession;
using testing::HttpResponse;
using testing::WriteFileOrDie;

// line() splits an offset into seconds and nanoseconds: 10003 ms gives kStart + 10 s and 3,000,000
// ns.
constexpr int64_t kStart = 1782327440;  // 2026-06-24T18:57:20Z, the fixture session's start

// An event line `millis` after kStart; "error" makes a failed poll.
std::string line(int id, int64_t millis, const std::string& command, const std::string& data) {
  std::string ts = FormatRFC3339Nano(
      Time{kStart + millis / 1000, static_cast<int32_t>(millis % 1000) * 1000000, 0});
  // A failed poll is written as command "error" with success false, and the text goes under
  // "error" instead of a data object.
  if (command == "error") {
    return "{\"id\":" + std::to_string(id) + ",\"timestamp\":\"" + ts +
           "\",\"device_ip\":\"192.168.1.50\",\"command\":\"error\",\"success\":false,\"error\":"
           "\"" +
           data + "\"}\n";
  }
  return "{\"id\":" + std::to_string(id) + ",\"timestamp\":\"" + ts +
         "\",\"device_ip\":\"192.168.1.50\",\"command\":\"" + command +
         "\",\"success\":true,\"data\":{" + data + "}}\n";
}

// The nominal is kept as the exact string given, so "0150" checks that a leading zero still reads
// as the number 150.
std::string settings(const char* nominal) {
  return std::string(
             "\"batch_code\":\"B1\",\"high_reject\":\"156\",\"low_reject\":\"148\",\"nominal\":"
             "\"") +
         nominal + "\",\"product_name\":\"Crisps, salted\",\"tu1\":\"147\",\"tu2\":\"145\"";
}

// Every stats value is a string; the start time and date vary per poll to test how the workbook
// types them.
std::string stats(const char* mean, const char* start_time, const char* start_date) {
  return std::string("\"mean_weight\":\"") + mean +
         "\",\"packs_accepted\":\"100\",\"start_date\":\"" + start_date + "\",\"start_time\":\"" +
         start_time + "\"";
}

// Five polls: two whole ones (answers a few milliseconds apart), a failed
// one, a poll whose answers repeat a command (two polls written close
// together), and a last one with data outside the field tables.
std::string pollSession() {
  std::string f;
  // Ids 1 to 3 (0, 4 and 9 ms) form poll 1 and ids 4 to 5 poll 2; id 6 fails; ids 7 and 8 both
  // answer current_stats; id 9's pack_weights has no column and falls to other_data.
  f += line(1, 0, "current_stats", stats("0150.5", "06:30:00", "2026-06-24"));
  f += line(2, 4, "machine", "\"identity\":\"CW3-1\"");
  f += line(3, 9, "product_settings", settings("0150"));
  f += line(4, 10000, "current_stats", stats("151.25", "06:30:00", "24/06/2026"));
  f += line(5, 10003, "product_settings", settings("152"));
  f += line(6, 20000, "error", "[timeout] the device did not answer");
  f += line(7, 30000, "current_stats", stats("-0.5", "25:00:00", "2026-06-24"));
  f += line(8, 30500, "current_stats", stats("149", "06:30:00", "2026-06-24"));
  f += line(9, 40000, "pack_weights", "\"0\":\"150.1\"");
  return f;
}

// Gives, for each poll, its running number, the id of its first event, whether it succeeded and
// the commands it took answers from.
struct ExpectedPoll {
  int64_t number;
  const char* first_id;
  bool success;
  std::vector<std::string> commands;
};

// Add returns true when a row is complete, and row() then holds it; Finish flushes the poll still
// open at the end.
TEST(PollRowsTest, EventsOfOnePollShareARow) {
  // "cw3" is the device type written into every row, as the CSV check below shows.
  PollRows rows("cw3");
  std::vector<PollRow> got;
  std::istringstream in(pollSession());
  for (std::string line; std::getline(in, line);) {
    storage::EventLineView view;
    ASSERT_TRUE(storage::ParseEventLine(line, &view)) << line;
    if (rows.Add(view)) got.push_back(rows.row());
  }
  if (rows.Finish()) got.push_back(rows.row());

  // Events 7 and 8 are only 500 ms apart, yet the repeated command splits them; event 9 comes 9.5
  // s later and opens poll 6.
  const std::vector<ExpectedPoll> want = {
      {1, "1", true, {"current_stats", "machine", "product_settings"}},
      {2, "4", true, {"current_stats", "product_settings"}},
      {3, "6", false, {}},
      {4, "7", true, {"current_stats"}},  // the same command again starts a poll
      {5, "8", true, {"current_stats"}},
      {6, "9", true, {"pack_weights"}},  // 9.5 s after the poll before it
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].number, want[i].number);
    EXPECT_EQ(got[i].first_id, want[i].first_id);
    EXPECT_EQ(got[i].success, want[i].success);
    EXPECT_EQ(got[i].commands, want[i].commands);
  }
  // ColumnOf gives the cell index shared by all rows for a command and field, and -1 when the
  // field has no column.
  const int mean = rows.ColumnOf("current_stats", "mean_weight");
  const int nominal = rows.ColumnOf("product_settings", "nominal");
  ASSERT_GE(mean, 0);
  ASSERT_GE(nominal, 0);
  EXPECT_EQ(rows.ColumnOf("current_stats", "no_such_field"), -1);
  EXPECT_EQ(got[1].cells[mean], "151.25");
  EXPECT_EQ(got[1].cells[nominal], "152");
  EXPECT_EQ(got[2].error, "[timeout] the device did not answer");
  // A failed poll's cells start empty instead of keeping the previous poll's values.
  EXPECT_EQ(got[2].cells[mean], "");  // nothing left over from the poll before
  // other_data is a JSON object keyed by command.field.
  EXPECT_EQ(got[5].other_data, "{\"pack_weights.0\":\"150.1\"}");
  // A row's time is that of its first event: id 4 at 10000 ms gives kStart + 10.
  EXPECT_EQ(got[1].time.seconds, kStart + 10);
}

// Central European time, summer time on 2026-06-24: +02:00.
class LocalZone {
 public:
  // Saves TZ and sets a fixed rule, so local times in the exports are UTC+2 whatever the host's
  // zone; the destructor puts the saved value back.
  LocalZone() : old_(platform::GetEnv("TZ")) {
    EXPECT_TRUE(platform::SetTimeZone("CET-1CEST,M3.5.0,M10.5.0/3"));
  }
  ~LocalZone() { EXPECT_TRUE(platform::SetTimeZone(old_)); }

 private:
  std::optional<std::string> old_;
};

class SpreadsheetRoutesTest : public ApiTest {
 protected:
  // One closed session sits in the history, and its event file is written after the API starts,
  // under the name the routes look for with that device id.
  void startWithSession(const std::string& events) {
    sessions::State registry;
    registry.DeviceHistory.push_back(ClosedSession("dev-0000abcd", 9));
    startApi(registry);
    WriteFileOrDie(dataPath("events-dev-0000abcd.jsonl"), events);
  }
};

TEST_F(SpreadsheetRoutesTest, ColumnsCsvWithOneRowPerPoll) {
  LocalZone zone;
  startWithSession(pollSession());
  HttpResponse csv = get("/api/devices/dev-0000abcd/export/columns?rows=poll");
  ASSERT_EQ(csv.status, 200);
  // The file name holds the device type, IP and local start time to the minute, plus
  // "-columns-polls" for this export.
  EXPECT_EQ(
      csv.Header("Content-Disposition"),
      "attachment; filename=\"tessaline-cw3-192.168.1.50-2026-06-24-2057-columns-polls.csv\"");
  std::vector<std::string> records;
  // The first three bytes of the body come before the header record and are dropped; getline
  // splits on LF only, so each record keeps the CR of its CRLF ending.
  std::istringstream in(csv.body.substr(3));
  for (std::string line; std::getline(in, line);) records.push_back(line);
  // One header record plus six polls.
  ASSERT_EQ(records.size(), 1u + 6u);
  EXPECT_TRUE(records[0].starts_with(
      "poll,id,local_time,utc_offset,utc_time,device_ip,device_type,success,error,"
      "machine.machine_type,"))
      << records[0];
  EXPECT_TRUE(records[0].ends_with(",other_data\r"));
  // The second poll: its mean weight and nominal in the same record.
  EXPECT_TRUE(records[2].starts_with(
      "2,4,2026-06-24 20:57:30.000,+02:00,2026-06-24 18:57:30.000,192.168.1.50,cw3,"
      "true,,"))
      << records[2];
  EXPECT_NE(records[2].find(",152,"), std::string::npos) << records[2];
  EXPECT_NE(records[2].find(",151.25,"), std::string::npos) << records[2];
  // The failed poll keeps its id, times and error text in the fixed columns.
  EXPECT_TRUE(records[3].starts_with(
      "3,6,2026-06-24 20:57:40.000,+02:00,2026-06-24 18:57:40.000,192.168.1.50,cw3,"
      "false,[timeout] the device did not answer,"))
      << records[3];
  // Without the option the records stay one per event.
  HttpResponse per_event = get("/api/devices/dev-0000abcd/export/columns");
  // Without rows=poll there is one record per event: nine events plus the header.
  EXPECT_EQ(std::count(per_event.body.begin(), per_event.body.end(), '\n'), 1 + 9);
}

// A cell as openpyxl read it.
struct Cell {
  std::string kind;
  std::string value;
};
struct ReadBack {
  std::map<std::string, std::string> freeze;  // sheet -> first unfrozen cell
  std::map<std::string, std::map<std::pair<int, int>, Cell>>
      cells;  // sheet -> (row, column) -> cell
  // Gives a null pointer for a sheet or cell the reader did not print, which the callers below
  // test before use.
  const Cell* At(const std::string& sheet, int row, int column) const {
    auto s = cells.find(sheet);
    if (s == cells.end()) return nullptr;
    auto c = s->second.find({row, column});
    return c == s->second.end() ? nullptr : &c->second;
  }
  // The column of the header text `header` in row `row`; 0 when none.
  int ColumnOf(const std::string& sheet, int row, const std::string& header) const {
    // Scans every cell of the sheet in (row, column) order, so the first match wins; cells.at
    // throws if the sheet was not read.
    for (const auto& [at, cell] : cells.at(sheet)) {
      if (at.first == row && cell.value == header) return at.second;
    }
    return 0;
  }
  int Rows(const std::string& sheet) const {
    // The last key of the ordered map has the highest row, so this gives the number of the last
    // row holding a cell, not a count of cells.
    return cells.at(sheet).empty() ? 0 : cells.at(sheet).rbegin()->first.first;
  }
};

// Reads `xlsx` with tests/handlers/read_workbook.py; skips the test when
// Python's openpyxl is not there.
ReadBack readWithOpenpyxl(const std::string& dir, const std::string& xlsx) {
  ReadBack back;
  const std::string out = platform::JoinPath(dir, "cells.txt"),
                    err = platform::JoinPath(dir, "reader-errors.txt");
  // The reader writes tab-separated lines to out and its errors to err; Wait allows it up to 60 s.
  testing::Process reader(
      {"/usr/bin/python3", LINETALLY_SOURCE_DIR "/tests/handlers/read_workbook.py", xlsx}, out,
      err);
  EXPECT_TRUE(reader.started());
  std::optional<int> status = reader.Wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << platform::ReadFile(err).value_or("");
  std::istringstream in(platform::ReadFile(out).value_or(""));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> parts;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) parts.push_back(part);
    // A line is either "sheet, freeze, cell" or "sheet, row, column, kind, value"; any other shape
    // fails the test, but reading goes on.
    if (parts.size() == 3 && parts[1] == "freeze") {
      back.freeze[parts[0]] = parts[2];
    } else if (parts.size() == 5) {
      back.cells[parts[0]][{std::stoi(parts[1]), std::stoi(parts[2])}] = Cell{parts[3], parts[4]};
    } else {
      ADD_FAILURE() << "unexpected reader line: " << line;
    }
  }
  return back;
}

// On Windows openpyxl always counts as absent; elsewhere python3 must be at /usr/bin and able to
// import openpyxl.
bool haveOpenpyxl() {
#ifdef _WIN32
  return false;
#else
  return platform::Stat("/usr/bin/python3").has_value() &&
         std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") == 0;
#endif
}

TEST_F(SpreadsheetRoutesTest, WorkbookReadBackByAnotherImplementation) {
  if (!haveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  LocalZone zone;
  startWithSession(pollSession());
  HttpResponse xlsx = get("/api/devices/dev-0000abcd/export/xlsx");
  ASSERT_EQ(xlsx.status, 200) << xlsx.body;
  EXPECT_EQ(xlsx.Header("Content-Type"), std::string(kWorkbookContentType));
  EXPECT_EQ(xlsx.Header("Content-Disposition"),
            "attachment; filename=\"tessaline-cw3-192.168.1.50-2026-06-24-2057.xlsx\"");
  // The workbook is sent whole, with a Content-Length equal to the body read.
  EXPECT_EQ(xlsx.Header("Content-Length"), std::to_string(xlsx.body.size()));
  testing::TempDir dir;
  const std::string path = platform::JoinPath(dir.path(), "session.xlsx");
  WriteFileOrDie(path, xlsx.body);
  ReadBack back = readWithOpenpyxl(dir.path(), path);
  // Both sheets must be present before any lookup, since ColumnOf and Rows use cells.at.
  ASSERT_TRUE(back.cells.contains("Polls") && back.cells.contains("Summary"));

  // Header rows: the limits of the first poll, typed.
  const int header = kWorkbookHeaderRows;
  // A freeze at C5 keeps columns A and B and the rows above row 5 in view.
  EXPECT_EQ(back.freeze["Polls"], "C5");
  // In row 2 each limit is a label with its value in the next column, taken from the first poll,
  // so "0150" arrives as the number 150.
  const int nominal_label = back.ColumnOf("Polls", 2, "product_settings.nominal");
  ASSERT_GT(nominal_label, 0);
  const Cell* first_nominal = back.At("Polls", 2, nominal_label + 1);
  ASSERT_NE(first_nominal, nullptr);
  EXPECT_EQ(first_nominal->kind, "number");
  EXPECT_EQ(first_nominal->value, "150");

  // One row per poll, below the header.
  EXPECT_EQ(back.Rows("Polls"), header + 6);
  // Finds the column by its header text in the last header row, and reports a missing cell as kind
  // "empty".
  auto cell = [&](int poll, const std::string& column) -> Cell {
    const int col = back.ColumnOf("Polls", header, column);
    EXPECT_GT(col, 0) << column;
    const Cell* c = back.At("Polls", header + poll, col);
    return c == nullptr ? Cell{"empty", ""} : *c;
  };
  struct Want {
    int poll;
    std::string column;
    std::string kind;
    std::string value;
  };
  // The kinds show the typing rules: ISO dates and times become datetimes, a date in another order
  // and an hour past 23 stay text, and a negative weight is still a number.
  const std::vector<Want> want = {
      {1, "poll", "number", "1"},
      {1, "local_time", "datetime", "2026-06-24T20:57:20.000"},
      {1, "utc_time", "datetime", "2026-06-24T18:57:20.000"},
      {1, "utc_offset", "text", "+02:00"},
      {1, "success", "bool", "true"},
      {1, "current_stats.mean_weight", "number", "150.5"},
      {1, "product_settings.nominal", "number", "150"},  // side by side with the mean weight
      {1, "product_settings.product_name", "text", "Crisps, salted"},
      {1, "machine.identity", "text", "CW3-1"},
      {1, "current_stats.start_time", "time", "06:30:00"},
      {1, "current_stats.start_date", "datetime", "2026-06-24T00:00:00.000"},
      {2, "local_time", "datetime", "2026-06-24T20:57:30.000"},
      {2, "current_stats.mean_weight", "number", "151.25"},
      {2, "product_settings.nominal", "number", "152"},
      {2, "current_stats.start_date", "text", "24/06/2026"},  // day or month first: left as text
      {3, "success", "bool", "false"},
      {3, "error", "text", "[timeout] the device did not answer"},
      {3, "current_stats.mean_weight", "empty", ""},
      {4, "current_stats.mean_weight", "number", "-0.5"},   // a negative number is a number
      {4, "current_stats.start_time", "text", "25:00:00"},  // not a time of day
      {6, "other_data", "text", "{\"pack_weights.0\":\"150.1\"}"},
  };
  for (const Want& w : want) {
    Cell got = cell(w.poll, w.column);
    EXPECT_EQ(got.kind, w.kind) << "poll " << w.poll << " " << w.column << " = " << got.value;
    EXPECT_EQ(got.value, w.value) << "poll " << w.poll << " " << w.column;
  }

  // The summary.
  std::map<std::string, Cell> summary;
  // Summary labels are in column 1 with their values in column 2; labels without a value cell are
  // left out.
  for (const auto& [at, c] : back.cells["Summary"]) {
    if (at.second != 1) continue;
    const Cell* value = back.At("Summary", at.first, 2);
    if (value != nullptr) summary[c.value] = *value;
  }
  EXPECT_EQ(summary["Polls"].value, "6");
  EXPECT_EQ(summary["Failed polls"].value, "1");
  EXPECT_EQ(summary["Connected (local time)"].value, "2026-06-24T20:57:20.000");
  EXPECT_EQ(summary["Disconnected (local time)"].kind, "datetime");
  // The last poll is event 9, 40 s after the first, shown in local time.
  EXPECT_EQ(summary["Last poll (local time)"].value, "2026-06-24T20:58:00.000");
  EXPECT_FALSE(summary.contains("Polls not on the sheet"));
  // Mean weight: first 150.5, last 149, lowest -0.5, highest 151.25.
  EXPECT_EQ(summary["current_stats.mean_weight"].value, "150.5");
  // The mean weight row carries more values in further columns: column 3 the last, 4 the lowest
  // and 6 the highest.
  const int mean_row = [&] {
    for (const auto& [at, c] : back.cells["Summary"]) {
      if (at.second == 1 && c.value == "current_stats.mean_weight") return at.first;
    }
    return 0;
  }();
  ASSERT_GT(mean_row, 0);
  EXPECT_EQ(back.At("Summary", mean_row, 3)->value, "149");
  EXPECT_EQ(back.At("Summary", mean_row, 4)->value, "-0.5");
  EXPECT_EQ(back.At("Summary", mean_row, 6)->value, "151.25");
}

// A sheet full of polls: the rest are counted in the summary, the sheet
// ends at its limit, and the temporary files are gone.
TEST(SessionWorkbookTest, PollsBeyondTheSheetAreCountedAndTemporaryFilesRemoved) {
  // Writes the workbook directly with a sheet limit of 2 polls, so the other four go to the
  // summary count, and the work folder must be empty afterwards.
  if (!haveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  LocalZone zone;
  testing::TempDir dir;
  const std::string events = platform::JoinPath(dir.path(), "events.jsonl");
  WriteFileOrDie(events, pollSession());
  const std::string folder = platform::JoinPath(dir.path(), "work");
  ASSERT_TRUE(platform::MkdirAll(folder, 0700));
  const std::string xlsx = platform::JoinPath(dir.path(), "session.xlsx");
  auto reader = storage::EventFileReader::Open(events);
  ASSERT_TRUE(reader);
  Status written =
      WriteSessionWorkbook(**reader, events, ClosedSession("dev-0000abcd", 9), folder, xlsx, 2);
  ASSERT_TRUE(written) << written.error().message();
  // A failed listing gives {"?"}, which fails the check instead of passing as empty.
  EXPECT_EQ(platform::ListDir(folder).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  ReadBack back = readWithOpenpyxl(dir.path(), xlsx);
  EXPECT_EQ(back.Rows("Polls"), kWorkbookHeaderRows + 2);
  bool counted = false;
  for (const auto& [at, c] : back.cells["Summary"]) {
    if (at.second == 1 && c.value == "Polls not on the sheet") {
      counted = true;
      EXPECT_EQ(back.At("Summary", at.first, 2)->value, "4");
    }
  }
  EXPECT_TRUE(counted);
}

// The workbook is made in a temporary folder that goes with the download;
// a folder that cannot be made answers 500 with the reason before any byte
// of a download.
TEST_F(SpreadsheetRoutesTest, TemporaryFolderAndFailures) {
  startWithSession(pollSession());
  // With no current device, or with an unknown id, the routes answer with a text before any
  // workbook is made.
  EXPECT_EQ(get("/api/export/xlsx").body, "no active device to export\n");
  EXPECT_EQ(get("/api/devices/nope/export/xlsx").body, "device not found\n");

  testing::TempDir dir;
  const std::optional<std::string> old_tmp = platform::GetEnv("TMPDIR");
  // TMPDIR points at a fresh folder, so the check can see that the workbook's temporary folder is
  // removed after the download.
  ASSERT_TRUE(platform::SetEnv("TMPDIR", dir.path()));
  HttpResponse made = get("/api/devices/dev-0000abcd/export/xlsx");
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(platform::ListDir(dir.path()).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  // A TMPDIR that does not exist makes the folder fail; TMPDIR is restored before the checks, so a
  // failure does not leave it set for later tests.
  ASSERT_TRUE(platform::SetEnv("TMPDIR", dir.Join("missing")));
  HttpResponse refused = get("/api/devices/dev-0000abcd/export/xlsx");
  ASSERT_TRUE(platform::SetEnv("TMPDIR", old_tmp));
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.body.starts_with("could not make the download: ")) << refused.body;
  // No Content-Disposition header: the failure came before any download header was sent.
  EXPECT_EQ(refused.Header("Content-Disposition"), std::nullopt);

  // With the event file removed, the device is still known but has no data, which gives 404.
  ASSERT_TRUE(platform::RemoveFile(dataPath("events-dev-0000abcd.jsonl")));
  HttpResponse gone = get("/api/devices/dev-0000abcd/export/xlsx");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "no data to export\n");
}

}  // namespace
}  // namespace linetally::handlers
