// RuleFile keeps the alarm rules in the state directory ("alarm-rules.json")
// with the newest changes and who made them. A file that is missing gives
// the defaults; one that is damaged or was edited by hand into something
// that does not hold stops nothing either: the defaults apply and the state
// says why, until the next change writes a good file.
//
// Thread-safety: every method may be called from any thread; one mutex,
// held across the file write of Apply so that changes land in order.

#ifndef LINETALLY_INTERNAL_ALARMS_RULE_FILE_H_
#define LINETALLY_INTERNAL_ALARMS_RULE_FILE_H_

#include <mutex>
#include <string>
#include <vector>

#include "internal/alarms/rules.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace linetally::alarms {

inline constexpr char kRuleFileName[] = "alarm-rules.json";

enum class RuleFileState {
  kDefaults,  // no file yet: the defaults apply
  kSaved,     // the rules come from the file
  kDamaged,   // the file could not be used: the defaults apply
};
// "defaults", "saved", "damaged".
const char* RuleFileStateName(RuleFileState state);

class RuleFile {
 public:
  // Reads `<state_dir>/alarm-rules.json`; never fails. `clock` stamps changes.
  RuleFile(const std::string& state_dir, const Clock* clock);

  RuleFile(const RuleFile&) = delete;
  RuleFile& operator=(const RuleFile&) = delete;

  AlarmRules Rules() const;
  std::vector<RuleChangeRecord> Changes() const;  // oldest first
  RuleFileState State() const;
  // Why a damaged file could not be used ("alarm-rules.json: not a JSON
  // object; the defaults apply"); empty otherwise.
  std::string Problem() const;
  const std::string& path() const { return path_; }

  // Records `change` (stamped with the clock's time) and writes the file.
  // When the write fails nothing changes: "save alarm rules: <cause>".
  Status Apply(const RuleChange& change);

 private:
  const std::string path_;
  const Clock* const clock_;
  mutable std::mutex mu_;  // guards the members below
  Settings settings_;
  RuleFileState state_ = RuleFileState::kDefaults;
  std::string problem_;
};

}  // namespace linetally::alarms

#endif  // LINETALLY_INTERNAL_ALARMS_RULE_FILE_H_
