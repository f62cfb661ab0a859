// ConfigSpec describes the configuration of one plug-in: its status, a
// one-line summary, a Markdown description and its typed fields (text, int,
// bool, duration written as text, list of objects with fields of their own),
// each with a description, a default or the mark "required" or "optional".
//
// Check() holds a configuration block against the fields before any
// constructor sees it: a missing required field, a value of the wrong type
// or a field the schema does not know is refused with the field's full path
// ("input.lomadata.commands[1].name: field is required"); defaults are
// filled in.
//
// Built once at registration, then only read: safe to share between threads.

#ifndef LINETALLY_INTERNAL_STREAM_CONFIG_SPEC_H_
#define LINETALLY_INTERNAL_STREAM_CONFIG_SPEC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/stream/config_node.h"
#include "internal/stream/parsed_config.h"

namespace linetally::stream {

enum class FieldKind { kString, kInt, kBool, kDuration, kObjectList };

// "string", "int", "bool", "duration", "object list".
const char* FieldKindName(FieldKind kind);

class ConfigField {
 public:
  static ConfigField String(std::string name, std::string description);
  static ConfigField Int(std::string name, std::string description);
  static ConfigField Bool(std::string name, std::string description);
  // A text holding a duration such as "10s"; checked when it is read.
  static ConfigField Duration(std::string name, std::string description);
  static ConfigField ObjectList(std::string name, std::string description,
                                std::vector<ConfigField> fields);

  // Defaults, one setter per kind (a literal would otherwise convert to bool).
  ConfigField& DefaultText(std::string value);  // string and duration fields
  ConfigField& DefaultInt(int64_t value);
  ConfigField& DefaultBool(bool value);
  ConfigField& DefaultEmptyList();
  // May be left out without a default.
  ConfigField& Optional();
  ConfigField& Advanced();

  const std::string& name() const { return name_; }
  FieldKind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  bool has_default() const { return default_.has_value(); }
  const ConfigNode* default_value() const { return default_ ? &*default_ : nullptr; }
  // The default as a reader would write it in YAML: "10s" quoted, 3, false, [].
  std::string DefaultText() const;
  bool optional() const { return optional_; }
  bool advanced() const { return advanced_; }
  // A field without default that is not optional.
  bool required() const { return !default_ && !optional_; }
  const std::vector<ConfigField>& fields() const { return fields_; }

 private:
  ConfigField(std::string name, FieldKind kind, std::string description);

  std::string name_;
  FieldKind kind_;
  std::string description_;
  std::optional<ConfigNode> default_;
  bool optional_ = false;
  bool advanced_ = false;
  std::vector<ConfigField> fields_;  // object list only
};

enum class PluginStatus { kStable, kBeta, kExperimental };
const char* PluginStatusName(PluginStatus status);

class ConfigSpec {
 public:
  ConfigSpec& Stable();
  ConfigSpec& Beta();
  ConfigSpec& Summary(std::string summary);
  ConfigSpec& Description(std::string markdown);
  ConfigSpec& Field(ConfigField field);

  PluginStatus status() const { return status_; }
  const std::string& summary() const { return summary_; }
  const std::string& description() const { return description_; }
  const std::vector<ConfigField>& fields() const { return fields_; }

  // Checks the block `config` (a mapping, or null for an empty block) and
  // returns it with defaults filled in. `path` names the block in errors.
  Result<ParsedConfig> Check(const ConfigNode& config, std::string_view path) const;

  // A plain-text listing of the fields for people: name, type, default or
  // "required", and description, nested fields indented.
  std::string FieldsText() const;

 private:
  PluginStatus status_ = PluginStatus::kExperimental;
  std::string summary_;
  std::string description_;
  std::vector<ConfigField> fields_;
};

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_CONFIG_SPEC_H_
