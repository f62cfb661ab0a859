/*
 * Tests AppendJsonString's escaping, JsonWriter's compact and indented layouts, WriteJsonValue
 * laying out JSON text through a writer, and QuoteText. A writer appends to a string it is given,
 * so a test can put text before the writer's output and compare the whole string.
 */
#include "internal/base/json_writer.h"

#include <gtest/gtest.h>

namespace linetally {
namespace {

std::string encodedText(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

// The characters <, > and & go out as unicode escapes. Control bytes do too, except the short
// forms for newline, return and tab, and so do U+2028 and U+2029. Valid multi-byte UTF-8 and DEL
// pass through raw. Each byte of a broken sequence becomes its own replacement character: two for
// the cut-off and overlong pairs, three for the encoded surrogate.
TEST(JsonStringTest, EscapesByTheProjectRules) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"line\nfeed\rret\ttab", R"("line\nfeed\rret\ttab")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"\x08\x0c\x1f", R"("\u0008\u000c\u001f")"},
      {"sep\xE2\x80\xA8para\xE2\x80\xA9", R"("sep\u2028para\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFF", R"("bad\ufffd")"},
      {"trunc\xE2\x82", R"("trunc\ufffd\ufffd")"},
      {"overlong\xC0\xAF", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"del\x7f", "\"del\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodedText(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, CompactNestedDocument) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("id");
  w.Int(-42);
  w.Key("ok");
  w.Bool(true);
  w.Key("list");
  w.BeginArray();
  w.String("a");
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("raw");
  // Raw writes its text as the value, unchanged.
  w.Raw(R"({"x":1})");
  w.EndObject();
  // Compact output has no spaces, and an empty container closes at once.
  EXPECT_EQ(out, R"({"id":-42,"ok":true,"list":["a",null,{}],"empty":[],"raw":{"x":1}})");
}

TEST(JsonWriterTest, IndentedDocumentHasTwoBlankLevels) {
  std::string out;
  JsonWriter w(&out, JsonWriter::Style::kIndented);
  w.BeginObject();
  w.Key("current_device");
  w.BeginObject();
  w.Key("id");
  w.String("dev-0a1b2c3d");
  w.EndObject();
  w.Key("device_history");
  w.BeginArray();
  w.BeginObject();
  w.Key("event_count");
  w.Int(3);
  w.EndObject();
  w.EndArray();
  w.Key("none");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  // Two spaces per level and ": " after a key, with each member after the first on its own line;
  // an empty container stays {} on one line.
  EXPECT_EQ(out,
            "{\n"
            "  \"current_device\": {\n"
            "    \"id\": \"dev-0a1b2c3d\"\n"
            "  },\n"
            "  \"device_history\": [\n"
            "    {\n"
            "      \"event_count\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"none\": {}\n"
            "}");
}

TEST(JsonWriterTest, IndentedWithBaseDepthContinuesAnOuterDocument) {
  std::string out = "[";
  // Base depth 1 indents members one level further in. The writer does not put a newline or indent
  // before its first value, so the caller writes them; that text lands in out after the writer was
  // made, which works because the writer appends to out.
  JsonWriter w(&out, JsonWriter::Style::kIndented, 1);
  out.append("\n  ");
  w.BeginObject();
  w.Key("id");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(out, "[\n  {\n    \"id\": 1\n  }");
}

// A compact value written through a writer: the same bytes in compact
// style, laid out by the writer in indented style, inside a member too.
TEST(JsonWriterTest, WriteJsonValueWalksContainersInTheWritersStyle) {
  struct Case {
    std::string_view json;
    std::string_view indented;
  };
  const Case cases[] = {
      {"12.50", "12.50"},
      {R"("a"b\c<")", R"("a"b\c<")"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":[true,null,{"b":"]}{,:"}],"c":{},"d\"e":-1e5})",
       "{\n  \"a\": [\n    true,\n    null,\n    {\n      \"b\": \"]}{,:\"\n    }\n  ],\n  \"c\": "
       "{},\n"
       "  \"d\\\"e\": -1e5\n}"},
      {"[[1,[2]],[]]", "[\n  [\n    1,\n    [\n      2\n    ]\n  ],\n  []\n]"},
  };
  // Numbers such as 12.50 and -1e5 and the contents of strings come out as written, and brackets
  // inside a string are not taken as structure.
  for (const Case& c : cases) {
    std::string compact;
    JsonWriter writer(&compact);
    WriteJsonValue(writer, c.json);
    EXPECT_EQ(compact, c.json);

    std::string indented;
    JsonWriter pretty(&indented, JsonWriter::Style::kIndented);
    WriteJsonValue(pretty, c.json);
    EXPECT_EQ(indented, c.indented) << c.json;
  }

  std::string member;
  JsonWriter writer(&member);
  writer.BeginObject();
  // RawKey takes a key that is already quoted and escaped; the value written next belongs to it.
  writer.RawKey(R"("x\"y")");
  WriteJsonValue(writer, "[1,2]");
  writer.Key("z");
  writer.Int(3);
  writer.EndObject();
  EXPECT_EQ(member, R"({"x\"y":[1,2],"z":3})");
}

TEST(QuoteTextTest, QuotesLikeErrorTextsShowValues) {
  // Tab and newline get short escapes, while other control bytes and invalid bytes get lower-case
  // hex escapes, and valid UTF-8 is kept. Unlike AppendJsonString, DEL is escaped here.
  EXPECT_EQ(QuoteText("31Cxyz"), R"("31Cxyz")");
  EXPECT_EQ(QuoteText("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(QuoteText("tab\there\n"), R"("tab\there\n")");
  EXPECT_EQ(QuoteText(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(QuoteText("\xFF"), R"("\xff")");
  EXPECT_EQ(QuoteText("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(QuoteText("2024.01.31"), R"("2024.01.31")");
}

}  // namespace
}  // namespace linetally
