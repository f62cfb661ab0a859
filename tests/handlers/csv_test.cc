#include "internal/handlers/csv_writer.h"

#include <gtest/gtest.h>

#include "internal/base/scan.h"

namespace linetally::handlers {
namespace {

TEST(CsvFieldTest, QuotingRule) {
  struct Case {
    std::string field;
    std::string written;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {" leading blank", "\" leading blank\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\xC2\xA0no-break space first", "\"\xC2\xA0no-break space first\""},
      {"\xE3\x80\x80ideographic space first", "\"\xE3\x80\x80ideographic space first\""},
      {"trailing blank ", "trailing blank "},
      {"inner blank", "inner blank"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"\\", "\\"},
      {"{\"k\":\"v\"}", "\"{\"\"k\"\":\"\"v\"\"}\""},
      {"\xFF invalid first byte", "\xFF invalid first byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string out;
    AppendCsvField(&out, c.field);
    EXPECT_EQ(out, c.written);
  }
}

}  // namespace
}  // namespace linetally::handlers

namespace linetally::handlers {
namespace {

// Quoted fields of every length around the 8-byte steps, with quotes in
// many patterns (none, all, runs, at either end), on both the vector path
// and the plain one, after text already in the output.
TEST(CsvFieldTest, QuotesDoubledAtEveryPlace) {
  for (bool vector_path : {true, false}) {
    scan::LimitForTesting(vector_path ? scan::Level::kAvx2 : scan::Level::kScalar);
    for (size_t length = 1; length <= 40; ++length) {
      for (unsigned pattern = 0; pattern < 64; ++pattern) {
        std::string field(length, ',');  // a comma: always quoted
        for (size_t i = 0; i < length; ++i) {
          if (pattern == 63 || ((pattern >> (i % 6)) & 1) != 0) field[i] = '"';
          else if (i % 3 == 1) field[i] = static_cast<char>('a' + i % 26);
        }
        std::string want = "prefix\"";
        for (char c : field) want += c == '"' ? std::string("\"\"") : std::string(1, c);
        want += '"';
        std::string out = "prefix";
        AppendCsvField(&out, field);
        ASSERT_EQ(out, want) << "field " << field << (vector_path ? " (vector)" : " (plain)");
      }
    }
  }
  scan::LimitForTesting(scan::Level::kAvx2);
}

}  // namespace
}  // namespace linetally::handlers
