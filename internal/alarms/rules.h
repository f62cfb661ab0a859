// Alarm rules: which conditions of the line raise an alarm, each on or off
// with its figure (a delay, a limit or a share), their defaults and limits,
// the validation of a change sent by a dashboard, and the JSON forms of the
// rules (the API's answer and the settings file).
//
// Plain values and pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_ALARMS_RULES_H_
#define LINETALLY_INTERNAL_ALARMS_RULES_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/base/time.h"

namespace linetally::alarms {

enum class AlarmKind {
  kDeviceOffline,        // polls fail for more than `figure` seconds
  kNoData,               // no poll result for more than `figure` seconds
  kWeightUnderNominal,   // checkweigher mean weight more than `figure` g under nominal
  kT1T2Over,             // checkweigher T1T2 % over `figure`
  kRejectsPer1000Over,   // checkweigher rejects per 1000 packs over `figure`
  kRejectsPerPollOver,   // metal detector rejects in one poll over `figure`
  kSignalOverThreshold,  // metal detector signal over `figure` % of its threshold
  kCheckOverdue,         // a verification check overdue by more than `figure` minutes
  kCheckFailed,          // a failed verification check not yet followed by a passed one
};
inline constexpr size_t kAlarmKindCount = 9;

// What a rule is and what its figure may be.
struct RuleSpec {
  AlarmKind kind;
  std::string_view code;   // "device_offline": the key in requests, answers and the file
  std::string_view label;  // "Device offline"
  std::string_view unit;   // "s", "g", "%", ...; empty: the rule has no figure
  bool default_enabled;
  double default_figure;
  double min_figure;  // inclusive
  double max_figure;  // inclusive
};

const RuleSpec& SpecOf(AlarmKind kind);
// The rule whose code is exactly `code`; null when none is.
const RuleSpec* FindRule(std::string_view code);
const std::array<RuleSpec, kAlarmKindCount>& AllRules();

struct Rule {
  bool enabled = false;
  double figure = 0;
  bool operator==(const Rule&) const = default;
};

struct AlarmRules {
  std::array<Rule, kAlarmKindCount> rules;

  const Rule& operator[](AlarmKind kind) const { return rules[static_cast<size_t>(kind)]; }
  Rule& operator[](AlarmKind kind) { return rules[static_cast<size_t>(kind)]; }
  bool operator==(const AlarmRules&) const = default;
};

AlarmRules DefaultRules();

// Names are at most this long (a stranger's text is held in the change log).
inline constexpr size_t kMaxByChars = 64;
// Request bodies of a rule change are at most this large (nine small rules).
inline constexpr size_t kMaxRuleBodyBytes = 8 * 1024;

// A change of the rules as a dashboard sends it:
//   {"by":"Ann","rules":{"t1t2_over":{"enabled":true,"figure":2.5}, ...}}
// Rules not named keep their setting; a named rule may give either member.
struct RuleChange {
  std::string by;
  AlarmRules rules;         // `current` with the change applied
  std::string description;  // "T1T2 % over limit: on, 2.5 %; No data: off"
};

// Applies the change in `body` to `current`. The error's message is the 400
// text shown to the user ("T1T2 % over limit must be between 0 and 100 %").
Result<RuleChange> ParseRuleChange(std::string_view body, const AlarmRules& current);

// The name in an acknowledgement's body, {"by":"Ann"}, checked as a
// change's; the error is the 400 text.
Result<std::string> ParseAcknowledgement(std::string_view body);

// Writes {"<code>":{"enabled":..,"figure":..},...} (figure left out for a
// rule without one).
void WriteRulesObject(JsonWriter& json, const AlarmRules& rules);
// Writes [{"rule","label","unit","enabled","figure","min","max"},...] for
// the page.
void WriteRulesList(JsonWriter& json, const AlarmRules& rules);

// A change as the settings keep it.
struct RuleChangeRecord {
  Time at;
  std::string by;
  std::string description;
  bool operator==(const RuleChangeRecord&) const = default;
};

// The newest changes kept with the rules: enough to see who changed what
// lately, without the file growing for weeks.
inline constexpr size_t kMaxChangesKept = 50;

// The settings file: {"rules":{...},"changes":[{"time","by","change"},...]}
// (changes oldest first).
struct Settings {
  AlarmRules rules = DefaultRules();
  std::vector<RuleChangeRecord> changes;
};
std::string SettingsText(const Settings& settings);
// Reads SettingsText's form: every rule it names must be valid, those it
// leaves out take their defaults. The error says what is wrong, for the
// settings state shown to the user.
Result<Settings> ParseSettings(std::string_view text);

// A figure as it is written ("2.5", "30").
std::string FigureText(double value);

}  // namespace linetally::alarms

#endif  // LINETALLY_INTERNAL_ALARMS_RULES_H_
