// The answer fields of a LomaData command: how each field is named and which
// value check it gets. Field values stay raw texts everywhere; a FieldType
// only validates a value, it never converts it.
//
// Everything here is immutable after static initialisation and safe to use
// from any number of threads.

#ifndef LINETALLY_PLUGINS_LOMADATA_FIELDS_H_
#define LINETALLY_PLUGINS_LOMADATA_FIELDS_H_

#include <optional>
#include <string>
#include <string_view>

namespace lomadata {

// The value check of one answer field. Values outside 0..4 are possible
// (the type is an integer) and accept every value.
enum FieldType : int {
  FieldTypeText = 0,
  FieldTypeInteger = 1,
  FieldTypeReal = 2,
  FieldTypeDate = 3,
  FieldTypeTime = 4,
};

// "text", "integer", "real", "date", "time"; "FieldType(7)" for others.
std::string fieldTypeName(FieldType type);

// True when the non-empty `value` is valid for `type`:
//   text     always;
//   integer  optional sign and digits only, within the signed 64-bit range;
//   real     a complete 64-bit floating-point text (decimal or hexadecimal,
//            inf/infinity/nan in any case), finite unless written as inf,
//            no surrounding blanks;
//   date     dd/dd/dddd or dddd-dd-dd (digit values are not checked);
//   time     dd:dd:dd.
// Callers skip empty values.
bool validateFieldType(std::string_view value, FieldType type);

// Parses `text` completely as a 64-bit floating-point number by the rules
// of the "real" check. Returns nothing when it does not parse or its
// magnitude is beyond the 64-bit range.
std::optional<double> ParseFloat64(std::string_view text);

// Names one answer field by its position in the answer.
struct FieldSpec {
  std::string Name;  // key in the result map, e.g. "mean_weight"
  FieldType Type = FieldTypeText;
};

}  // namespace lomadata

#endif  // LINETALLY_PLUGINS_LOMADATA_FIELDS_H_
