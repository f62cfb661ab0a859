// ParsedConfig is one configuration object after it has passed its schema
// check (ConfigSpec::Check): every field present or filled with its
// default. Plug-in constructors read it with typed accessors; a read fails
// with a short reason when the value does not have the asked type.
//
// Immutable after construction; safe to read from several threads.

#ifndef LINETALLY_INTERNAL_STREAM_PARSED_CONFIG_H_
#define LINETALLY_INTERNAL_STREAM_PARSED_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/stream/config_node.h"

namespace linetally::stream {

class ParsedConfig {
 public:
  ParsedConfig() : fields_(ConfigNode::Map()) {}
  // Wraps a mapping as it is, without any schema check (tests, tools).
  explicit ParsedConfig(ConfigNode fields) : fields_(std::move(fields)) {}

  // True when the field has a value that is not null.
  bool Contains(std::string_view name) const;

  // Errors: "field %s not found", "expected string value, got <kind>".
  Result<std::string> FieldString(std::string_view name) const;
  // A decimal integer within the signed 64-bit range.
  // Error: "expected int value, got %q".
  Result<int64_t> FieldInt(std::string_view name) const;
  // true or false (also written True, TRUE, False, FALSE).
  // Error: "expected bool value, got %q".
  Result<bool> FieldBool(std::string_view name) const;
  // A duration text such as "500ms", "10s", "1m30s", "2h".
  // Error: "invalid duration %q".
  Result<std::chrono::nanoseconds> FieldDuration(std::string_view name) const;
  // A list of objects, each read the same way.
  // Error: "expected list value, got <kind>", "expected object value, got <kind>".
  Result<std::vector<ParsedConfig>> FieldObjectList(std::string_view name) const;

  const ConfigNode& fields() const { return fields_; }

 private:
  Result<const ConfigNode*> lookup(std::string_view name) const;

  ConfigNode fields_;
};

// The boolean reader shared by schema checks and field reads.
bool ParseBoolText(std::string_view text, bool* out);

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_PARSED_CONFIG_H_
