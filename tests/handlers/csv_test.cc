#include "internal/handlers/csv_writer.h"

#include <gtest/gtest.h>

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
