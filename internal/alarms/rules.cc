/*
 * Holds the table of alarm rule specs and the JSON handling of rules: change and acknowledgement
 * request bodies, rules written as an object or a list, and the settings file. Parsing applies
 * each named rule onto a copy of existing rules and checks each figure against its spec's range.
 * The description of a change lists only the rules whose values differ. A spec with an empty unit
 * has no figure: parsing rejects one, and the writers leave it out.
 */
#include "internal/alarms/rules.h"

#include <simdjson.h>

#include <cmath>
#include <cstdio>

namespace linetally::alarms {
namespace {

namespace dom = simdjson::dom;

// SpecOf indexes this array by the AlarmKind's value, so each entry must sit at the position of
// its kind.
constexpr std::array<RuleSpec, kAlarmKindCount> kRules = {{
    {AlarmKind::kDeviceOffline, "device_offline", "Device offline", "s", true, 30, 5, 86400},
    {AlarmKind::kNoData, "no_data", "No data", "s", true, 60, 10, 86400},
    {AlarmKind::kWeightUnderNominal, "weight_under_nominal", "Mean weight under nominal", "g", true,
     0, 0, 100000},
    {AlarmKind::kT1T2Over, "t1t2_over", "T1T2 % over limit", "%", true, 2.5, 0, 100},
    {AlarmKind::kRejectsPer1000Over, "rejects_per_1000_over", "Rejects per 1000 over limit",
     "per 1000", false, 20, 0, 1000},
    {AlarmKind::kRejectsPerPollOver, "rejects_per_poll_over", "Rejects per poll over limit",
     "rejects", false, 5, 0, 1000000},
    {AlarmKind::kSignalOverThreshold, "signal_over_threshold", "Signal over share of threshold",
     "%", true, 80, 1, 1000},
    {AlarmKind::kCheckOverdue, "check_overdue", "Check overdue", "min", true, 15, 0, 1440},
    {AlarmKind::kCheckFailed, "check_failed", "Check failed", "", true, 0, 0, 0},
}};

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é", two bytes, counts as 1.
size_t countChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// "%" is attached directly, and other units follow a space: "2.5%" but "30 s".
std::string unit(const RuleSpec& spec) {
  return spec.unit == "%" ? "%" : " " + std::string(spec.unit);
}

// Applies one rule's member object to `rule`; the error is the user's text.
Status applyRuleObject(const RuleSpec& spec, dom::element value, Rule* rule) {
  // Only the members present change `rule`; the others keep their values. On an error, members
  // applied before it have already changed `rule`. Example: a T1T2 figure of 120 fails with "T1T2
  // % over limit must be between 0 and 100%".
  dom::object object;
  if (value.get_object().get(object)) {
    return Fail(std::string(spec.code) + " must be an object with \"enabled\" and \"figure\"");
  }
  for (dom::key_value_pair m : object) {
    if (m.key == "enabled") {
      bool enabled = false;
      if (m.value.get_bool().get(enabled))
        return Fail(std::string(spec.code) + ": enabled must be true or false");
      rule->enabled = enabled;
    } else if (m.key == "figure") {
      if (spec.unit.empty()) return Fail(std::string(spec.label) + " has no figure");
      double figure = 0;
      if (m.value.get_double().get(figure) || !std::isfinite(figure)) {
        return Fail(std::string(spec.code) + ": figure must be a number");
      }
      if (figure < spec.min_figure || figure > spec.max_figure) {
        return Fail(std::string(spec.label) + " must be between " + FigureText(spec.min_figure) +
                    " and " + FigureText(spec.max_figure) + unit(spec));
      }
      rule->figure = figure;
    } else {
      return Fail(std::string(spec.code) + ": unknown member " + std::string(m.key));
    }
  }
  return Ok();
}

// Applies every member of a rules object to `rules`.
Status applyRulesObject(dom::element value, AlarmRules* rules, std::vector<AlarmKind>* named) {
  dom::object object;
  if (value.get_object().get(object)) return Fail("rules must be an object");
  // Rules not named keep their values. `named` gets one entry per member, in body order; it is
  // null when the caller needs no list.
  for (dom::key_value_pair m : object) {
    const RuleSpec* spec = FindRule(m.key);
    if (spec == nullptr) return Fail("unknown alarm rule: " + std::string(m.key));
    if (Status applied = applyRuleObject(*spec, m.value, &(*rules)[spec->kind]); !applied)
      return applied;
    if (named != nullptr) named->push_back(spec->kind);
  }
  return Ok();
}

Status checkName(const std::string& by) {
  // A name of only spaces and tabs is "required". Tabs and other bytes under 0x20 are rejected
  // below.
  if (by.find_first_not_of(" \t") == std::string::npos) return Fail("name is required");
  if (countChars(by) > kMaxByChars)
    return Fail("name is longer than " + std::to_string(kMaxByChars) + " characters");
  for (unsigned char c : by) {
    if (c < 0x20 || c == 0x7f) return Fail("name must not hold control characters");
  }
  return Ok();
}

// Example: "T1T2 % over limit: on, 3%"; a rule without a figure shows only on or off.
std::string describe(const RuleSpec& spec, const Rule& rule) {
  std::string out = std::string(spec.label) + ": " + (rule.enabled ? "on" : "off");
  if (!spec.unit.empty()) out += ", " + FigureText(rule.figure) + unit(spec);
  return out;
}

}  // namespace

const std::array<RuleSpec, kAlarmKindCount>& AllRules() { return kRules; }

const RuleSpec& SpecOf(AlarmKind kind) { return kRules[static_cast<size_t>(kind)]; }

const RuleSpec* FindRule(std::string_view code) {
  for (const RuleSpec& spec : kRules) {
    if (spec.code == code) return &spec;
  }
  return nullptr;
}

AlarmRules DefaultRules() {
  AlarmRules rules;
  for (const RuleSpec& spec : kRules)
    rules[spec.kind] = Rule{spec.default_enabled, spec.default_figure};
  return rules;
}

// "%.10g" keeps at most ten significant digits: 2.5 gives "2.5", 86400 gives "86400".
std::string FigureText(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", value);
  return buf;
}

// The size is checked before parsing. The change starts from `current`, so a body naming one rule
// leaves the rest as they are.
Result<RuleChange> ParseRuleChange(std::string_view body, const AlarmRules& current) {
  if (body.size() > kMaxRuleBodyBytes) {
    return Fail("request body is larger than " + std::to_string(kMaxRuleBodyBytes) + " bytes");
  }
  RuleChange change;
  change.rules = current;
  std::vector<AlarmKind> named;
  bool saw_rules = false;
  try {
    dom::parser parser;
    dom::element doc;
    dom::object object;
    if (parser.parse(body.data(), body.size()).get(doc) || doc.get_object().get(object)) {
      return Fail("invalid JSON body: expected an object with \"by\" and \"rules\"");
    }
    for (dom::key_value_pair m : object) {
      if (m.key == "by") {
        std::string_view by;
        if (m.value.get_string().get(by)) return Fail("by must be a text");
        change.by = std::string(by);
      } else if (m.key == "rules") {
        saw_rules = true;
        if (Status applied = applyRulesObject(m.value, &change.rules, &named); !applied) {
          // The rules error is passed on as is, so its text reaches the user.
          return std::unexpected(applied.error());
        }
      } else {
        return Fail("unknown member " + std::string(m.key));
      }
    }
  } catch (const std::exception&) {
    return Fail("invalid JSON body: expected an object with \"by\" and \"rules\"");
  }
  if (Status name = checkName(change.by); !name) return std::unexpected(name.error());
  // An empty "rules" object names nothing and is refused, like a missing one.
  if (!saw_rules || named.empty()) return Fail("rules are required: name at least one rule");
  // The description follows table order, not body order. Naming rules at their current values
  // succeeds with "no change".
  for (const RuleSpec& spec : kRules) {
    if (change.rules[spec.kind] == current[spec.kind]) continue;
    if (!change.description.empty()) change.description += "; ";
    change.description += describe(spec, change.rules[spec.kind]);
  }
  if (change.description.empty()) change.description = "no change";
  return change;
}

// Only "by" is allowed. An object without it leaves the name empty, and checkName then reports
// "name is required".
Result<std::string> ParseAcknowledgement(std::string_view body) {
  if (body.size() > kMaxRuleBodyBytes) {
    return Fail("request body is larger than " + std::to_string(kMaxRuleBodyBytes) + " bytes");
  }
  std::string by;
  try {
    dom::parser parser;
    dom::element doc;
    dom::object object;
    if (parser.parse(body.data(), body.size()).get(doc) || doc.get_object().get(object)) {
      return Fail("invalid JSON body: expected an object with \"by\"");
    }
    for (dom::key_value_pair m : object) {
      std::string_view text;
      if (m.key != "by") return Fail("unknown member " + std::string(m.key));
      if (m.value.get_string().get(text)) return Fail("by must be a text");
      by = std::string(text);
    }
  } catch (const std::exception&) {
    return Fail("invalid JSON body: expected an object with \"by\"");
  }
  if (Status name = checkName(by); !name) return std::unexpected(name.error());
  return by;
}

// The shape applyRulesObject reads, so the settings file written by SettingsText parses back.
void WriteRulesObject(JsonWriter& json, const AlarmRules& rules) {
  json.BeginObject();
  for (const RuleSpec& spec : kRules) {
    json.Key(spec.code);
    json.BeginObject();
    json.Key("enabled");
    json.Bool(rules[spec.kind].enabled);
    if (!spec.unit.empty()) {
      json.Key("figure");
      json.Raw(FigureText(rules[spec.kind].figure));
    }
    json.EndObject();
  }
  json.EndObject();
}

// Adds the label, unit and allowed range to each rule, in table order.
void WriteRulesList(JsonWriter& json, const AlarmRules& rules) {
  json.BeginArray();
  for (const RuleSpec& spec : kRules) {
    json.BeginObject();
    json.Key("rule");
    json.String(spec.code);
    json.Key("label");
    json.String(spec.label);
    json.Key("enabled");
    json.Bool(rules[spec.kind].enabled);
    if (!spec.unit.empty()) {
      json.Key("unit");
      json.String(spec.unit);
      json.Key("figure");
      json.Raw(FigureText(rules[spec.kind].figure));
      json.Key("min");
      json.Raw(FigureText(spec.min_figure));
      json.Key("max");
      json.Raw(FigureText(spec.max_figure));
    }
    json.EndObject();
  }
  json.EndArray();
}

// Times are written with FormatRFC3339, and Apply truncates them to the second first. The text
// ends with a line feed.
std::string SettingsText(const Settings& settings) {
  std::string out;
  JsonWriter json(&out, JsonWriter::Style::kIndented);
  json.BeginObject();
  json.Key("rules");
  WriteRulesObject(json, settings.rules);
  json.Key("changes");
  json.BeginArray();
  for (const RuleChangeRecord& c : settings.changes) {
    json.BeginObject();
    json.Key("time");
    json.String(FormatRFC3339(c.at));
    json.Key("by");
    json.String(c.by);
    json.Key("change");
    json.String(c.description);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  out += '\n';
  return out;
}

// Unlike the request parsers, this one ignores unknown members, and a missing "rules" keeps the
// defaults of Settings.
Result<Settings> ParseSettings(std::string_view text) {
  Settings settings;
  try {
    dom::parser parser;
    dom::element doc;
    dom::object object;
    if (parser.parse(text.data(), text.size()).get(doc) || doc.get_object().get(object)) {
      return Fail("not a JSON object");
    }
    for (dom::key_value_pair m : object) {
      if (m.key == "rules") {
        if (Status applied = applyRulesObject(m.value, &settings.rules, nullptr); !applied) {
          return std::unexpected(applied.error());
        }
      } else if (m.key == "changes") {
        dom::array changes;
        if (m.value.get_array().get(changes)) return Fail("changes must be a list");
        // A change must have all three texts and a readable time, or the whole file is refused.
        for (dom::element item : changes) {
          std::string_view time, by, change;
          if (item["time"].get_string().get(time) || item["by"].get_string().get(by) ||
              item["change"].get_string().get(change)) {
            return Fail("a change lacks its time, by or change");
          }
          std::optional<Time> at = ParseRFC3339(time);
          if (!at) return Fail("a change's time is not a date and time: " + std::string(time));
          settings.changes.push_back({*at, std::string(by), std::string(change)});
        }
      }
      // Other members are left for newer versions of the program.
    }
  } catch (const std::exception&) {
    return Fail("not a JSON object");
  }
  // Keeps the newest records: with kMaxChangesKept + 3 records, the oldest 3 are erased.
  if (settings.changes.size() > kMaxChangesKept) {
    settings.changes.erase(settings.changes.begin(),
                           settings.changes.end() - static_cast<std::ptrdiff_t>(kMaxChangesKept));
  }
  return settings;
}

}  // namespace linetally::alarms
