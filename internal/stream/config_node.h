// ConfigNode is a parsed YAML document as a plain tree: null, scalar text,
// mapping (keys in file order) or sequence. It keeps the YAML library out of
// every other header; scalars stay texts until a configuration field reads
// them with its own type.
//
// ParseYaml is thread-safe; a ConfigNode is a plain value.

#ifndef LINETALLY_INTERNAL_STREAM_CONFIG_NODE_H_
#define LINETALLY_INTERNAL_STREAM_CONFIG_NODE_H_

#include <cstddef>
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

// The bounds of a configuration, so that no file (a YAML "alias bomb" of a
// few hundred bytes expands to billions of values) can exhaust memory:
// Largest configuration file read.
inline constexpr size_t kMaxConfigBytes = 1 << 20;
// Values (scalars, mappings and sequences) once aliases are expanded: a
// pipeline of a hundred devices with their commands holds a few thousand.
inline constexpr size_t kMaxConfigValues = 100'000;
// Bytes of scalar text once aliases are expanded.
inline constexpr size_t kMaxConfigTextBytes = 8 << 20;
// Nesting of mappings and sequences; a pipeline needs about six levels.
inline constexpr size_t kMaxConfigDepth = 64;

// Parses one YAML document. An empty document gives a null node. Aliases
// and anchors are resolved by the parser, each use counted against the
// bounds above. Errors: "yaml: line %d, column %d: <reason>", "yaml: line
// %d: duplicate key %q", "yaml: line %d: mapping keys must be texts",
// "yaml: the configuration is larger than 1048576 bytes", "yaml: the
// configuration expands to more than 100000 values (aliases included)",
// "yaml: the configuration expands to more than 8388608 bytes of text
// (aliases included)", "yaml: line %d: nested more than 64 levels deep".
Result<ConfigNode> ParseYaml(std::string_view text);

// Reads the configuration file `path` (at most kMaxConfigBytes: a larger
// one is refused with "yaml: the configuration is larger than 1048576
// bytes" without being read whole) and parses it.
Result<ConfigNode> LoadYamlFile(const std::string& path);

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_CONFIG_NODE_H_
