// ConfigNode is a parsed YAML document as a plain tree: null, scalar text,
// mapping (keys in file order) or sequence. It keeps the YAML library out of
// every other header; scalars stay texts until a configuration field reads
// them with its own type.
//
// ParseYaml is thread-safe; a ConfigNode is a plain value.

#ifndef LINETALLY_INTERNAL_STREAM_CONFIG_NODE_H_
#define LINETALLY_INTERNAL_STREAM_CONFIG_NODE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace linetally::stream {

class ConfigNode {
 public:
  enum class Kind { kNull, kScalar, kMap, kSequence };

  ConfigNode() = default;
  static ConfigNode Scalar(std::string text);
  static ConfigNode Map();
  static ConfigNode Sequence();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsScalar() const { return kind_ == Kind::kScalar; }
  bool IsMap() const { return kind_ == Kind::kMap; }
  bool IsSequence() const { return kind_ == Kind::kSequence; }

  // The text of a scalar.
  const std::string& text() const { return text_; }

  // Members of a mapping in file order.
  const std::vector<std::pair<std::string, ConfigNode>>& entries() const { return entries_; }
  // The member `key` of a mapping, or null when there is none.
  const ConfigNode* Find(std::string_view key) const;
  // Adds or replaces the member `key` of a mapping.
  ConfigNode& Set(std::string key, ConfigNode value);

  // Elements of a sequence.
  const std::vector<ConfigNode>& items() const { return items_; }
  ConfigNode& Append(ConfigNode value);

  // "null", "string", "object" or "list", for error texts.
  static const char* KindName(Kind kind);

 private:
  Kind kind_ = Kind::kNull;
  std::string text_;
  std::vector<std::pair<std::string, ConfigNode>> entries_;
  std::vector<ConfigNode> items_;
};

// Parses one YAML document. An empty document gives a null node. Errors:
// "yaml: line %d, column %d: <reason>", "yaml: line %d: duplicate key %q",
// "yaml: line %d: mapping keys must be texts", aliases and anchors are
// resolved by the parser.
Result<ConfigNode> ParseYaml(std::string_view text);

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_CONFIG_NODE_H_
