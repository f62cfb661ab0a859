/*
 * Tests the site name rules and how the name is kept. ValidSiteName trims surrounding whitespace
 * and accepts up to 120 bytes of UTF-8 with no control characters, answering each refusal with a
 * fixed text. SaveSiteName and ReadSiteName then keep one name per folder, and the last name saved
 * wins.
 */
#include "internal/handlers/site_name.h"

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"

namespace linetally::handlers {
namespace {

TEST(SiteNameTest, ValidatedTrimmedAndKept) {
  struct Case {
    std::string input;
    const char* kept;   // null: refused
    const char* error;  // the refusal's text
  };
  // The limit counts bytes, so 120 'x' pass and 121 fail; the accented name passes as valid
  // multi-byte UTF-8.
  const Case cases[] = {
      {"  Plant Nord, line 3 \n", "Plant Nord, line 3", ""},
      {"Usine Saint-Étienne · ligne 2", "Usine Saint-Étienne · ligne 2", ""},
      {std::string(120, 'x'), "", ""},
      {std::string(121, 'x'), nullptr, "site name is longer than 120 bytes"},
      {" \t ", nullptr, "site name is empty"},
      {"line\x01 1", nullptr, "site name has a control character"},
      {"line\n2", nullptr, "site name has a control character"},
      {"caf\xC3", nullptr, "site name is not UTF-8"},
      {"\xC0\xAF", nullptr, "site name is not UTF-8"},      // overlong "/"
      {"\xED\xA0\x80", nullptr, "site name is not UTF-8"},  // a surrogate
  };
  // Both branches print the input with a failure, because several cases share an error text.
  for (const Case& c : cases) {
    Result<std::string> name = ValidSiteName(c.input);
    if (c.kept == nullptr) {
      ASSERT_FALSE(name) << c.input;
      EXPECT_EQ(name.error().message(), c.error) << c.input;
    } else {
      ASSERT_TRUE(name) << c.input << ": " << name.error().message();
      // An empty kept text means the input must come back unchanged.
      EXPECT_EQ(*name, std::string(c.kept).empty() ? c.input : std::string(c.kept));
    }
  }

  // A fresh folder has no name until SaveSiteName; a second save replaces the first.
  testing::TempDir dir;
  EXPECT_FALSE(ReadSiteName(dir.path()));
  ASSERT_TRUE(SaveSiteName(dir.path(), "Plant Nord, line 3"));
  EXPECT_EQ(ReadSiteName(dir.path()), "Plant Nord, line 3");
  ASSERT_TRUE(SaveSiteName(dir.path(), "Line 4"));
  EXPECT_EQ(ReadSiteName(dir.path()), "Line 4");
}

}  // namespace
}  // namespace linetally::handlers
