/*
 * Checks how alarm rule changes are parsed from a request body, how the settings text round-trips,
 * and how RuleFile loads and saves its file in a temporary directory. ParseRuleChange merges the
 * named rules onto the rules passed in and writes a description of the change. RuleFile::Apply
 * saves such a change with its author and time. The tests prove a save reached disk by having a
 * new RuleFile read the same directory. A missing or unreadable file leaves the defaults in force,
 * and State and Problem say which case applies.
 */
#include "internal/alarms/rules.h"

#include <gtest/gtest.h>

#include "internal/alarms/rule_file.h"
#include "tests/common/fake_clock.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace linetally::alarms {
namespace {

TEST(RuleChangeTest, AppliesNamedRulesAndDescribesTheChange) {
  // Only the named fields change: t1t2_over gets figure 3 and keeps its enabled flag from the base
  // rules, and no_data is only switched off.
  Result<RuleChange> change = ParseRuleChange(
      R"({"by":"Ann","rules":{"t1t2_over":{"figure":3},"no_data":{"enabled":false}}})",
      DefaultRules());
  ASSERT_TRUE(change.has_value()) << change.error().message();
  EXPECT_EQ(change->by, "Ann");
  EXPECT_EQ(change->rules[AlarmKind::kT1T2Over].figure, 3);
  EXPECT_TRUE(change->rules[AlarmKind::kT1T2Over].enabled);
  EXPECT_FALSE(change->rules[AlarmKind::kNoData].enabled);
  EXPECT_EQ(change->rules[AlarmKind::kDeviceOffline], DefaultRules()[AlarmKind::kDeviceOffline]);
  // The description puts No data before T1T2, not in the body's order, and gives each changed
  // rule's state and figure. The 60 s for no_data is the base figure, since the body did not set
  // it.
  EXPECT_EQ(change->description, "No data: off, 60 s; T1T2 % over limit: on, 3%");
}

TEST(RuleChangeTest, RefusesBadInputWithTheUsersText) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Error texts are compared exactly, as a user reads them. A blank name counts as missing, a
  // figure given as a string is refused rather than converted, and range messages use the rule's
  // display name and unit.
  const Case cases[] = {
      {"", "invalid JSON body: expected an object with \"by\" and \"rules\""},
      {"[1]", "invalid JSON body: expected an object with \"by\" and \"rules\""},
      {R"({"rules":{"no_data":{"enabled":true}}})", "name is required"},
      {R"({"by":"  ","rules":{"no_data":{"enabled":true}}})", "name is required"},
      {R"({"by":"Ann\u0007","rules":{"no_data":{"enabled":true}}})",
       "name must not hold control characters"},
      {R"({"by":"Ann"})", "rules are required: name at least one rule"},
      {R"({"by":"Ann","rules":{}})", "rules are required: name at least one rule"},
      {R"({"by":"Ann","rules":{"weight_over":{"enabled":true}}})",
       "unknown alarm rule: weight_over"},
      {R"({"by":"Ann","rules":{"no_data":true}})",
       "no_data must be an object with \"enabled\" and \"figure\""},
      {R"({"by":"Ann","rules":{"no_data":{"enabled":"yes"}}})",
       "no_data: enabled must be true or false"},
      {R"({"by":"Ann","rules":{"no_data":{"figure":"60"}}})", "no_data: figure must be a number"},
      {R"({"by":"Ann","rules":{"no_data":{"figure":5}}})",
       "No data must be between 10 and 86400 s"},
      {R"({"by":"Ann","rules":{"t1t2_over":{"figure":101}}})",
       "T1T2 % over limit must be between 0 and 100%"},
      {R"({"by":"Ann","rules":{"t1t2_over":{"figure":-1}}})",
       "T1T2 % over limit must be between 0 and 100%"},
      {R"({"by":"Ann","rules":{"check_failed":{"figure":1}}})", "Check failed has no figure"},
      {R"({"by":"Ann","rules":{"no_data":{"delay":60}}})", "no_data: unknown member delay"},
      {R"({"by":"Ann","rules":{"no_data":{"figure":60}},"x":1})", "unknown member x"},
  };
  for (const Case& c : cases) {
    Result<RuleChange> change = ParseRuleChange(c.body, DefaultRules());
    ASSERT_FALSE(change.has_value()) << c.body;
    EXPECT_EQ(change.error().message(), c.error) << c.body;
  }
  // One character over kMaxByChars; the message gives the limit as 64.
  const std::string long_name(kMaxByChars + 1, 'a');
  Result<RuleChange> too_long = ParseRuleChange(
      R"({"by":")" + long_name + R"(","rules":{"no_data":{"figure":60}}})", DefaultRules());
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "name is longer than 64 characters");
}

TEST(SettingsTest, RoundTripsRulesAndChanges) {
  Settings settings;
  settings.rules[AlarmKind::kSignalOverThreshold] = Rule{false, 65.5};
  // A name with quotes makes the settings text escape it and read it back.
  settings.changes.push_back(
      {Time{1782327440, 0, 0}, "Ann \"QA\"", "Signal over share of threshold: off"});
  Result<Settings> read = ParseSettings(SettingsText(settings));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->rules, settings.rules);
  EXPECT_EQ(read->changes, settings.changes);
}

class RuleFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::FakeClock clock_;
};

// No file at all is the kDefaults state, with no problem to report.
TEST_F(RuleFileTest, MissingFileGivesDefaults) {
  RuleFile file(dir_.path(), &clock_);
  EXPECT_EQ(file.State(), RuleFileState::kDefaults);
  EXPECT_EQ(file.Rules(), DefaultRules());
  EXPECT_EQ(file.Problem(), "");
}

TEST_F(RuleFileTest, DamagedOrHandEditedFileGivesDefaultsAndSaysWhy) {
  struct Case {
    const char* content;
    const char* problem;
  };
  const Case cases[] = {
      {"{\"rules\":{\"no_data\":{\"enab",
       "alarm-rules.json: not a JSON object; the defaults apply"},
      {"", "alarm-rules.json: not a JSON object; the defaults apply"},
      {R"({"rules":{"no_data":{"figure":1}}})",
       "alarm-rules.json: No data must be between 10 and 86400 s; the defaults apply"},
      {R"({"rules":{"no_dat":{"figure":60}}})",
       "alarm-rules.json: unknown alarm rule: no_dat; the defaults apply"},
      {R"({"rules":{},"changes":[{"time":"yesterday","by":"x","change":"y"}]})",
       "alarm-rules.json: a change's time is not a date and time: yesterday; the defaults apply"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file before a new RuleFile reads it. Unparseable text and
    // valid JSON holding a bad rule or change alike give kDamaged, the default rules and a problem
    // naming the file and the cause.
    testing::WriteFileOrDie(dir_.Join(kRuleFileName), c.content);
    RuleFile file(dir_.path(), &clock_);
    EXPECT_EQ(file.State(), RuleFileState::kDamaged) << c.content;
    EXPECT_EQ(file.Rules(), DefaultRules()) << c.content;
    EXPECT_EQ(file.Problem(), c.problem);
  }
}

TEST_F(RuleFileTest, ChangeIsSavedWithWhoAndReadBack) {
  // A damaged file to start from: applying a change replaces it, and the problem clears.
  testing::WriteFileOrDie(dir_.Join(kRuleFileName), "garbage");
  {
    RuleFile file(dir_.path(), &clock_);
    Result<RuleChange> change =
        ParseRuleChange(R"({"by":"Ann","rules":{"device_offline":{"figure":45}}})", file.Rules());
    ASSERT_TRUE(change.has_value());
    ASSERT_TRUE(file.Apply(*change).has_value());
    EXPECT_EQ(file.State(), RuleFileState::kSaved);
    EXPECT_EQ(file.Problem(), "");
  }
  RuleFile reread(dir_.path(), &clock_);
  EXPECT_EQ(reread.State(), RuleFileState::kSaved);
  EXPECT_EQ(reread.Rules()[AlarmKind::kDeviceOffline].figure, 45);
  ASSERT_EQ(reread.Changes().size(), 1u);
  EXPECT_EQ(reread.Changes()[0].by, "Ann");
  EXPECT_EQ(reread.Changes()[0].description, "Device offline: on, 45 s");
  // The change's time is the clock's wall time cut to whole seconds.
  EXPECT_EQ(reread.Changes()[0].at, clock_.WallNow().TruncateToSecond());
}

TEST_F(RuleFileTest, KeepsOnlyTheNewestChanges) {
  RuleFile file(dir_.path(), &clock_);
  // Saves user0 to user52. The three oldest are dropped, leaving user3 first and user52 last,
  // oldest first, so kMaxChangesKept is 50.
  for (size_t i = 0; i < kMaxChangesKept + 3; ++i) {
    RuleChange change{"user" + std::to_string(i), file.Rules(), "no change"};
    ASSERT_TRUE(file.Apply(change).has_value());
  }
  RuleFile reread(dir_.path(), &clock_);
  ASSERT_EQ(reread.Changes().size(), kMaxChangesKept);
  EXPECT_EQ(reread.Changes().front().by, "user3");
  EXPECT_EQ(reread.Changes().back().by, "user52");
}

TEST_F(RuleFileTest, FailedSaveChangesNothing) {
  // The state directory is a file: nothing can be written inside it.
  testing::WriteFileOrDie(dir_.Join("not-a-dir"), "x");
  RuleFile file(dir_.Join("not-a-dir"), &clock_);
  RuleChange change{"Ann", DefaultRules(), "x"};
  // A real difference from the defaults, so Rules() still equalling DefaultRules() below proves
  // the change was not taken.
  change.rules[AlarmKind::kNoData].enabled = false;
  Status saved = file.Apply(change);
  // The save fails, and the in-memory rules and change list stay as they were.
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("save alarm rules: ")) << saved.error().message();
  EXPECT_EQ(file.Rules(), DefaultRules());
  EXPECT_TRUE(file.Changes().empty());
}

}  // namespace
}  // namespace linetally::alarms
