/*
 * Loads the alarm rules and their change log from one JSON file when constructed, and rewrites the
 * whole file atomically on each change. The constructor never fails: state_ and problem_ record
 * why the defaults apply. Accessors return copies taken under the mutex.
 */
#include "internal/alarms/rule_file.h"

#include "internal/base/platform.h"

namespace linetally::alarms {

// Owner read and write: the file names who changed the rules.
constexpr unsigned kRuleFileMode = 0600;

const char* RuleFileStateName(RuleFileState state) {
  switch (state) {
    case RuleFileState::kDefaults:
      return "defaults";
    case RuleFileState::kSaved:
      return "saved";
    case RuleFileState::kDamaged:
      return "damaged";
  }
  return "defaults";
}

RuleFile::RuleFile(const std::string& state_dir, const Clock* clock)
    : path_(platform::JoinPath(state_dir, kRuleFileName)), clock_(clock) {
  Result<std::string> text = platform::ReadFile(path_);
  // Not found leaves kDefaults with no problem. Any other read error marks the file damaged.
  if (!text) {
    if (!IsNotFound(text.error())) {
      state_ = RuleFileState::kDamaged;
      problem_ =
          std::string(kRuleFileName) + ": " + text.error().message() + "; the defaults apply";
    }
    return;
  }
  Result<Settings> settings = ParseSettings(*text);
  // On a parse error settings_ stays as constructed, and only state_ and problem_ change.
  if (!settings) {
    state_ = RuleFileState::kDamaged;
    problem_ =
        std::string(kRuleFileName) + ": " + settings.error().message() + "; the defaults apply";
    return;
  }
  settings_ = std::move(*settings);
  state_ = RuleFileState::kSaved;
}

AlarmRules RuleFile::Rules() const {
  std::lock_guard lock(mu_);
  return settings_.rules;
}

std::vector<RuleChangeRecord> RuleFile::Changes() const {
  std::lock_guard lock(mu_);
  return settings_.changes;
}

RuleFileState RuleFile::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string RuleFile::Problem() const {
  std::lock_guard lock(mu_);
  return problem_;
}

Status RuleFile::Apply(const RuleChange& change) {
  std::lock_guard lock(mu_);
  // Works on a copy; settings_ is replaced only after the write succeeds, so a failed save changes
  // nothing in memory.
  Settings next = settings_;
  next.rules = change.rules;
  next.changes.push_back({clock_->WallNow().TruncateToSecond(), change.by, change.description});
  // Each Apply adds one record, and ParseSettings trims on load, so dropping the single oldest
  // keeps the limit.
  if (next.changes.size() > kMaxChangesKept) next.changes.erase(next.changes.begin());
  if (Status written = platform::WriteFileAtomic(path_, SettingsText(next), kRuleFileMode);
      !written) {
    return Fail(Wrap("save alarm rules", written.error()));
  }
  settings_ = std::move(next);
  state_ = RuleFileState::kSaved;
  problem_.clear();
  return Ok();
}

}  // namespace linetally::alarms
