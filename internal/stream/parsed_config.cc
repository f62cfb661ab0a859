/*
 * Implements the typed field reads of a configuration object. Each accessor finds the field
 * through lookup, which treats a missing field and a null one alike as not found, then checks the
 * node's kind and converts its text. A value of the wrong kind fails with the kind it has; a
 * scalar whose text does not convert fails with that text quoted. FieldDuration builds on
 * FieldString, so a duration that is not scalar is reported as an expected string.
 */
#include "internal/stream/parsed_config.h"

#include "internal/base/integer.h"
#include "internal/base/json_writer.h"
#include "internal/base/time.h"

namespace linetally::stream {

// Only these six spellings are accepted; "yes", "1" or "tRUE" return false and leave *out
// untouched.
bool ParseBoolText(std::string_view text, bool* out) {
  if (text == "true" || text == "True" || text == "TRUE") {
    *out = true;
    return true;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    *out = false;
    return true;
  }
  return false;
}

bool ParsedConfig::Contains(std::string_view name) const {
  const ConfigNode* node = fields_.Find(name);
  // A field written as null counts as absent, the same test lookup makes, so Contains and the
  // Field readers agree.
  return node != nullptr && !node->IsNull();
}

Result<const ConfigNode*> ParsedConfig::lookup(std::string_view name) const {
  const ConfigNode* node = fields_.Find(name);
  if (node == nullptr || node->IsNull()) {
    return Fail("field " + std::string(name) + " not found");
  }
  return node;
}

namespace {

Error wrongKind(const char* wanted, const ConfigNode& node) {
  return Error(std::string("expected ") + wanted + " value, got " +
               ConfigNode::KindName(node.kind()));
}

}  // namespace

Result<std::string> ParsedConfig::FieldString(std::string_view name) const {
  Result<const ConfigNode*> node = lookup(name);
  if (!node) return Fail(node.error());
  if (!(*node)->IsScalar()) return Fail(wrongKind("string", **node));
  return (*node)->text();
}

Result<int64_t> ParsedConfig::FieldInt(std::string_view name) const {
  Result<const ConfigNode*> node = lookup(name);
  if (!node) return Fail(node.error());
  if (!(*node)->IsScalar()) return Fail(wrongKind("int", **node));
  // Text outside the int64 range, such as "9223372036854775808", fails here, and the error below
  // quotes that text rather than the integer error.
  std::expected<int64_t, IntegerError> value =
      ParseInteger<int64_t>((*node)->text(), kSignedDecimal);
  if (!value) return Fail("expected int value, got " + QuoteText((*node)->text()));
  return *value;
}

Result<bool> ParsedConfig::FieldBool(std::string_view name) const {
  Result<const ConfigNode*> node = lookup(name);
  if (!node) return Fail(node.error());
  if (!(*node)->IsScalar()) return Fail(wrongKind("bool", **node));
  bool value = false;
  if (!ParseBoolText((*node)->text(), &value)) {
    return Fail("expected bool value, got " + QuoteText((*node)->text()));
  }
  return value;
}

Result<std::chrono::nanoseconds> ParsedConfig::FieldDuration(std::string_view name) const {
  Result<std::string> text = FieldString(name);
  if (!text) return Fail(text.error());
  std::optional<std::chrono::nanoseconds> value = ParseDuration(*text);
  if (!value) return Fail("invalid duration " + QuoteText(*text));
  return *value;
}

Result<std::vector<ParsedConfig>> ParsedConfig::FieldObjectList(std::string_view name) const {
  Result<const ConfigNode*> node = lookup(name);
  if (!node) return Fail(node.error());
  if (!(*node)->IsSequence()) return Fail(wrongKind("list", **node));
  std::vector<ParsedConfig> objects;
  // On the first item that is not a map the whole read fails, and no partial list is returned.
  objects.reserve((*node)->items().size());
  for (const ConfigNode& item : (*node)->items()) {
    if (!item.IsMap()) return Fail(wrongKind("object", item));
    // Each item is wrapped as it is, through the explicit ConfigNode constructor, with no schema
    // check of its own.
    objects.emplace_back(item);
  }
  return objects;
}

}  // namespace linetally::stream
