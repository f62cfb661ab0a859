// A LomaData command and the two built-in command sets: LOMA IQ4 metal
// detectors ("iq4") and LOMA CW3 checkweighers ("cw3"). Also the three
// normalisers that repair known field-order variants of device firmware.
//
// The built-in field lists are constant tables shared by pointer; every call
// of DefaultIQ4Commands/DefaultCW3Commands returns a fresh vector that the
// caller may change. All functions are thread-safe.

#ifndef LINETALLY_PLUGINS_LOMADATA_COMMANDS_H_
#define LINETALLY_PLUGINS_LOMADATA_COMMANDS_H_

#include <string>
#include <vector>

#include "plugins/lomadata/fields.h"

namespace lomadata {

// Rewrites an answer's field list (it may change the given list in place)
// and returns the list to use.
using NormalizeFunc = std::vector<std::string> (*)(std::vector<std::string>);

// One command of a poll cycle.
struct CommandConfig {
  // Logical command name; key of the command's field map in PollData.
  // Unique within one command list.
  std::string Name;
  // The bytes sent between STX and ETX, e.g. "10C" or "Machine?".
  std::string Command;
  // Text the first answer field must begin with (letter case ignored);
  // it is stripped from the answer.
  std::string ResponsePrefix;
  // Non-null (even pointing to an empty list): named mode, fields are
  // validated and keyed by these names. Null: indexed mode, fields are keyed
  // "0", "1", ... without validation. Points to a table that outlives
  // every copy of the command (the built-in tables are static).
  const std::vector<FieldSpec>* FieldSpecs = nullptr;
  // Least number of fields the normalised answer must hold. 0 means the
  // length of *FieldSpecs in named mode and no minimum in indexed mode.
  int MinFields = 0;
  // When not empty and the answer is exactly this one field, the command
  // succeeds without data and is left out of the result.
  std::string EmptyMarker;
  // Applied to the parsed fields before the minimum check; may be null.
  NormalizeFunc NormalizeFields = nullptr;
};

// "general" (10C) and "contaminants" (105).
std::vector<CommandConfig> DefaultIQ4Commands();
// "machine", "product_settings", "current_stats", "pack_weights",
// "last_batch".
std::vector<CommandConfig> DefaultCW3Commands();

// IQ4 general: answers of protocol version below 1.6 lack four fields; puts
// empty fields at positions 7, 8, 27 and 29 so the 36 names line up.
std::vector<std::string> normalizeGeneralFields(std::vector<std::string> fields);
// CW3 product_settings: when field 10 is not "true"/"false", the pairs
// 10/11 and 12/13 arrived value first; swaps them to flag first.
std::vector<std::string> normalizeCW3ProductSettings(std::vector<std::string> fields);
// CW3 last_batch: the same repair for the pair 14/15.
std::vector<std::string> normalizeCW3LastBatch(std::vector<std::string> fields);

}  // namespace lomadata

#endif  // LINETALLY_PLUGINS_LOMADATA_COMMANDS_H_
