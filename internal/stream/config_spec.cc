/*
 * Builds plug-in configuration schemas and checks configuration trees against them. ConfigField
 * and ConfigSpec are filled through chained setters that return *this. Check hands the block to
 * checkObject, which refuses unknown names, fills defaults for absent or null fields and passes
 * each present value to checkValue. checkValue recurses back into checkObject for every item of an
 * object list. The result is a fresh map holding only the spec's fields, wrapped in ParsedConfig,
 * while FieldsText walks the same field tree through appendFields to produce an indented listing.
 */
#include "internal/stream/config_spec.h"

#include "internal/base/integer.h"
#include "internal/base/json_writer.h"

namespace linetally::stream {

const char* FieldKindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::kString:
      return "string";
    case FieldKind::kInt:
      return "int";
    case FieldKind::kBool:
      return "bool";
    case FieldKind::kDuration:
      return "duration";
    case FieldKind::kObjectList:
      return "object list";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "unknown";
}

const char* PluginStatusName(PluginStatus status) {
  switch (status) {
    case PluginStatus::kStable:
      return "stable";
    case PluginStatus::kBeta:
      return "beta";
    case PluginStatus::kExperimental:
      return "experimental";
  }
  return "unknown";
}

ConfigField::ConfigField(std::string name, FieldKind kind, std::string description)
    : name_(std::move(name)), kind_(kind), description_(std::move(description)) {}

ConfigField ConfigField::String(std::string name, std::string description) {
  return ConfigField(std::move(name), FieldKind::kString, std::move(description));
}
ConfigField ConfigField::Int(std::string name, std::string description) {
  return ConfigField(std::move(name), FieldKind::kInt, std::move(description));
}
ConfigField ConfigField::Bool(std::string name, std::string description) {
  return ConfigField(std::move(name), FieldKind::kBool, std::move(description));
}
ConfigField ConfigField::Duration(std::string name, std::string description) {
  return ConfigField(std::move(name), FieldKind::kDuration, std::move(description));
}
ConfigField ConfigField::ObjectList(std::string name, std::string description,
                                    std::vector<ConfigField> fields) {
  // The nested fields are set after construction because the private constructor takes no field
  // list; other kinds keep fields_ empty, which is what stops appendFields from recursing.
  ConfigField field(std::move(name), FieldKind::kObjectList, std::move(description));
  field.fields_ = std::move(fields);
  return field;
}

// Each default is stored as a ConfigNode in the shape checkObject copies into the result: scalar
// text for string, duration, int and bool, an empty sequence for lists. A later setter replaces an
// earlier one.
ConfigField& ConfigField::DefaultText(std::string value) {
  default_ = ConfigNode::Scalar(std::move(value));
  return *this;
}
ConfigField& ConfigField::DefaultInt(int64_t value) {
  // Stored as decimal text, e.g. -5 becomes the text -5, the same form checkValue accepts for an
  // int.
  default_ = ConfigNode::Scalar(std::to_string(value));
  return *this;
}
ConfigField& ConfigField::DefaultBool(bool value) {
  default_ = ConfigNode::Scalar(value ? "true" : "false");
  return *this;
}
ConfigField& ConfigField::DefaultEmptyList() {
  default_ = ConfigNode::Sequence();
  return *this;
}
ConfigField& ConfigField::Optional() {
  optional_ = true;
  return *this;
}
ConfigField& ConfigField::Advanced() {
  advanced_ = true;
  return *this;
}

// Returns empty text when no default is set. For string and duration the default is JSON-quoted,
// e.g. 10s becomes "10s"; int and bool go out unquoted; an object list always shows [].
std::string ConfigField::DefaultText() const {
  if (!default_) return "";
  switch (kind_) {
    case FieldKind::kString:
    case FieldKind::kDuration: {
      std::string quoted;
      AppendJsonString(&quoted, default_->text());
      return quoted;
    }
    case FieldKind::kInt:
    case FieldKind::kBool:
      return default_->text();
    case FieldKind::kObjectList:
      return "[]";
  }
  return "";
}

// Status setters overwrite each other; a spec that calls neither keeps kExperimental.
ConfigSpec& ConfigSpec::Stable() {
  status_ = PluginStatus::kStable;
  return *this;
}
ConfigSpec& ConfigSpec::Beta() {
  status_ = PluginStatus::kBeta;
  return *this;
}
ConfigSpec& ConfigSpec::Summary(std::string summary) {
  summary_ = std::move(summary);
  return *this;
}
ConfigSpec& ConfigSpec::Description(std::string markdown) {
  description_ = std::move(markdown);
  return *this;
}
// Fields keep call order, which is the order checkObject checks them, so the first failing field
// in that order is the one reported. Duplicate names are not refused.
ConfigSpec& ConfigSpec::Field(ConfigField field) {
  fields_.push_back(std::move(field));
  return *this;
}

namespace {

Error fieldError(std::string_view path, std::string_view reason) {
  std::string message(path);
  message += ": ";
  message += reason;
  return Error(std::move(message));
}

// Adds a dot only after a non-empty path, e.g. ("", "name") gives name and ("input.x", "name")
// gives input.x.name.
std::string childPath(std::string_view path, std::string_view name) {
  std::string out(path);
  if (!out.empty()) out += '.';
  out += name;
  return out;
}

// e.g. ("input.x.commands", 1) gives input.x.commands[1]; no dot is inserted before the bracket.
std::string indexedPath(std::string_view path, size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

std::string gotKind(const char* wanted, const ConfigNode& value) {
  return std::string("expected ") + wanted + ", got " + ConfigNode::KindName(value.kind());
}

Result<ConfigNode> checkObject(const std::vector<ConfigField>& fields, const ConfigNode& config,
                               std::string_view path);

// Checks one present, non-null value against its field.
Result<ConfigNode> checkValue(const ConfigField& field, const ConfigNode& value,
                              std::string_view path) {
  // Scalars are returned unchanged once they pass, so an int or bool keeps its original text; only
  // object lists are rebuilt, so that each item gets its defaults filled in.
  switch (field.kind()) {
    case FieldKind::kString:
    // Duration text is only required to be a scalar here; its format is not parsed.
    case FieldKind::kDuration:
      if (!value.IsScalar()) return Fail(fieldError(path, gotKind("string", value)));
      return value;
    case FieldKind::kInt: {
      if (!value.IsScalar()) return Fail(fieldError(path, gotKind("int", value)));
      // Only tests that the text parses as a signed decimal int64; the parsed number is discarded.
      if (!ParseInteger<int64_t>(value.text(), kSignedDecimal)) {
        return Fail(fieldError(path, "expected int, got " + QuoteText(value.text())));
      }
      return value;
    }
    case FieldKind::kBool: {
      // parsed is needed only as the out-parameter; the value kept is the original text.
      bool parsed = false;
      if (!value.IsScalar()) return Fail(fieldError(path, gotKind("bool", value)));
      if (!ParseBoolText(value.text(), &parsed)) {
        return Fail(fieldError(path, "expected bool, got " + QuoteText(value.text())));
      }
      return value;
    }
    case FieldKind::kObjectList: {
      if (!value.IsSequence()) return Fail(fieldError(path, gotKind("list", value)));
      ConfigNode checked = ConfigNode::Sequence();
      // Items are checked in order and the first bad one ends the check with its index in the
      // path; an empty sequence yields an empty list.
      for (size_t i = 0; i < value.items().size(); ++i) {
        std::string item_path = indexedPath(path, i);
        const ConfigNode& item = value.items()[i];
        // A null item is refused here, even though checkObject itself would accept null as an
        // empty object.
        if (!item.IsMap()) return Fail(fieldError(item_path, gotKind("object", item)));
        Result<ConfigNode> object = checkObject(field.fields(), item, item_path);
        if (!object) return object;
        checked.Append(std::move(*object));
      }
      return checked;
    }
  }
  // Reached only for a kind outside the enum; the value then passes unchecked.
  return value;
}

Result<ConfigNode> checkObject(const std::vector<ConfigField>& fields, const ConfigNode& config,
                               std::string_view path) {
  // Null is accepted as an empty block: Find is skipped for it below, so each field takes its
  // default or fails as required.
  if (!config.IsNull() && !config.IsMap()) {
    return Fail(fieldError(path, gotKind("object", config)));
  }
  // Unknown names first: a misspelt field would otherwise show up as a
  // missing required one, which hides the real mistake.
  for (const auto& [name, value] : config.entries()) {
    bool known = false;
    // Each entry is compared against every field, so the first unknown entry in entries() order is
    // the one reported.
    for (const ConfigField& field : fields) known = known || field.name() == name;
    if (!known) return Fail(fieldError(childPath(path, name), "field not recognised"));
  }
  ConfigNode checked = ConfigNode::Map();
  for (const ConfigField& field : fields) {
    std::string field_path = childPath(path, field.name());
    const ConfigNode* value = config.IsMap() ? config.Find(field.name()) : nullptr;
    // An explicit null counts as absent, so writing name: null yields the default or the required
    // error.
    if (value == nullptr || value->IsNull()) {
      if (field.default_value() != nullptr) {
        // The default is copied as stored, without passing through checkValue.
        checked.Set(field.name(), *field.default_value());
      } else if (!field.optional()) {
        return Fail(fieldError(field_path, "field is required"));
      }
      continue;
    }
    Result<ConfigNode> result = checkValue(field, *value, field_path);
    if (!result) return result;
    // Only spec fields reach the result, in spec order; unknown keys have already failed above.
    checked.Set(field.name(), std::move(*result));
  }
  return checked;
}

void appendFields(std::string* out, const std::vector<ConfigField>& fields, int depth) {
  // Four spaces per level, with the description four further in, e.g. depth 1 puts the name at
  // column 4 and its description at column 8.
  std::string indent(static_cast<size_t>(depth) * 4, ' ');
  for (const ConfigField& field : fields) {
    *out += indent;
    *out += field.name();
    *out += " (";
    *out += FieldKindName(field.kind());
    // A default is shown even on an optional field, matching checkObject, which uses the default
    // first.
    if (field.has_default()) {
      *out += ", default ";
      *out += field.DefaultText();
    } else if (field.optional()) {
      *out += ", optional";
    } else {
      *out += ", required";
    }
    if (field.advanced()) *out += ", advanced";
    *out += ")\n";
    *out += indent;
    *out += "    ";
    *out += field.description();
    *out += '\n';
    // Nested fields are listed right after their parent, one level deeper.
    if (!field.fields().empty()) appendFields(out, field.fields(), depth + 1);
  }
}

}  // namespace

// path prefixes every error and roots every childPath, so an empty path gives errors such as name:
// field is required.
Result<ParsedConfig> ConfigSpec::Check(const ConfigNode& config, std::string_view path) const {
  Result<ConfigNode> checked = checkObject(fields_, config, path);
  if (!checked) return Fail(checked.error());
  return ParsedConfig(std::move(*checked));
}

std::string ConfigSpec::FieldsText() const {
  std::string out;
  appendFields(&out, fields_, 0);
  return out;
}

}  // namespace linetally::stream
