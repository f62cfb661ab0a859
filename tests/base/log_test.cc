/*
 * Captures log lines through a test sink to check their layout, value quoting and level filtering.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace linetally::log {
namespace {

using namespace std::chrono_literals;

class LogTest : public ::testing::Test {
 protected:
  // The sink and the minimum level are process-wide, so TearDown puts both back for the next test.
  void SetUp() override {
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetSink(nullptr);
    SetMinimumLevel(Level::kInfo);
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, RecordHasTimeLevelMessageAndAttributesInOrder) {
  Info("starting linetally", {{"version", "1a2b3c4"}, {"port", 8080}});
  ASSERT_EQ(lines_.size(), 1u);
  // Attributes follow msg in the order given, and the time carries milliseconds and either Z or a
  // numeric offset.
  const std::regex pattern(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="starting linetally" version=1a2b3c4 port=8080\n)");
  EXPECT_TRUE(std::regex_match(lines_[0], pattern)) << lines_[0];
}

TEST_F(LogTest, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"nbsp\xC2\xA0", "\"nbsp\xC2\xA0\""},
  };
  // A value is quoted when it is empty or holds a space, '=', a quote or a control character. The
  // non-breaking space counts as a space, while é, ':' and '/' stay bare.
  for (const auto& c : cases) {
    std::string out;
    AppendValue(&out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST_F(LogTest, LevelsBelowMinimumAreDropped) {
  // At the default Info minimum the Debug call is dropped. A duration prints as 2s, and an error
  // prints its message, quoted.
  Debug("could not open browser", {{"error", "x"}});
  Warn("collector did not exit within timeout", {{"timeout", std::chrono::nanoseconds(2s)}});
  Error("HTTP server error", {{"error", linetally::Error("listen tcp :80: bind: permission denied")}});
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("level=WARN msg=\"collector did not exit within timeout\" timeout=2s\n"),
            std::string::npos);
  EXPECT_NE(lines_[1].find("level=ERROR msg=\"HTTP server error\" error=\"listen tcp :80: bind: permission denied\""),
            std::string::npos);
  SetMinimumLevel(Level::kDebug);
  Debug("now shown");
  EXPECT_EQ(lines_.size(), 3u);
}

}  // namespace
}  // namespace linetally::log
