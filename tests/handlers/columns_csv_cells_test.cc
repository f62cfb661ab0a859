// The columns download's cells as a spreadsheet reads them: no text from a
// device or a person runs as a formula, no control character is written raw,
// and numbers stay numbers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/handlers/columns_csv.h"
#include "internal/storage/event.h"
#include "internal/storage/event_decoder.h"
#include "internal/storage/event_line.h"

namespace linetally::handlers {
namespace {

TEST(SpreadsheetTextTest, FormulasGuardedControlsEscapedNumbersKept) {
  const struct {
    std::string text;
    std::string cell;
  } cases[] = {
      {"=1+1", "'=1+1"},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"=a,b", "\"'=a,b\""},
      {"-", "'-"},
      {"+", "'+"},
      // Numbers, negative ones included, are no formulas.
      {"-12.5", "-12.5"},
      {"-0003", "-0003"},
      {"+3", "+3"},
      {"150.25", "150.25"},
      // Control characters never reach the file raw.
      {std::string("a\0b", 3), "a\\u0000b"},
      {std::string("\0=1", 3), "\\u0000=1"},
      {std::string("=\0", 2), "'=\\u0000"},
      {"\tx", "\\tx"},
      {"\r=1", "\\r=1"},
      {"line\nbreak", "line\\nbreak"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {"\x7f", "\\u007f"},
      {"x\xc2\x85y", "x\\u0085y"},  // U+0085, a C1 control
      // Everything else as before.
      {"Crisps, salted", "\"Crisps, salted\""},
      {" lead", "\" lead\""},
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendSpreadsheetText(&out, c.text);
    EXPECT_EQ(out, c.cell) << c.text;
  }
}

// The record of one CW3 event, from its line read in place and from the
// decoded event: the field and fixed cells both follow the rules.
TEST(ColumnsCsvTest, DeviceTextsAreWrittenSafely) {
  const std::string line =
      "{\"id\":7,\"timestamp\":\"2026-06-24T18:57:20Z\",\"device_ip\":\"192.168.1.50\","
      "\"command\":\"product_settings\",\"success\":true,\"data\":{"
      "\"batch_code\":\"=1+2\",\"high_reject\":\"-0012.50\",\"low_reject\":\"-x\","
      "\"nominal\":\"0150\",\"product_name\":\"@evil\\u0000\\u001b\"}}";
  std::optional<storage::Event> event = storage::DecodeEvent(line);
  ASSERT_TRUE(event);
  std::string in_place_out, decoded_out, encoded;
  storage::EventLineView in_place, decoded;
  ASSERT_TRUE(storage::ParseEventLine(line, &in_place));
  ColumnsCsv a("cw3"), b("cw3");
  a.AppendRecord(&in_place_out, in_place);
  storage::ViewEvent(*event, &encoded, &decoded);
  b.AppendRecord(&decoded_out, decoded);
  EXPECT_EQ(in_place_out, decoded_out);
  for (const std::string& cell :
       {std::string(",'=1+2,"), std::string(",-12.50,"), std::string(",'-x,"), std::string(",150,"),
        std::string(",'@evil\\u0000\\u001b,")}) {
    EXPECT_NE(in_place_out.find(cell), std::string::npos) << cell << " in " << in_place_out;
  }
  EXPECT_EQ(in_place_out.find('\0'), std::string::npos);
  EXPECT_EQ(in_place_out.find('\x1b'), std::string::npos);
}

TEST(ColumnsCsvTest, AnErrorTextIsGuardedToo) {
  storage::Event event;
  event.ID = 3;
  event.Timestamp = Time{1782327440, 0, 0};
  event.DeviceIP = "192.168.1.50";
  event.Command = "error";
  event.Error = std::string("-unexpected answer \"\0\"", 22);
  std::string encoded, out;
  storage::EventLineView view;
  storage::ViewEvent(event, &encoded, &view);
  ColumnsCsv csv("iq4");
  csv.AppendRecord(&out, view);
  EXPECT_NE(out.find(",false,\"'-unexpected answer \"\"\\u0000\"\"\","), std::string::npos) << out;
}

}  // namespace
}  // namespace linetally::handlers
