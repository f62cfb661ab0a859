/*
 * Turns YAML text into the ConfigNode tree. ParseYaml hands the text to yaml-cpp, then a Converter
 * walks the parsed tree recursively. Before copying anything, it counts values, scalar bytes and
 * nesting depth against the configuration bounds, and each use of an alias counts again.
 * LoadYamlFile reads a file in chunks, stops once the size bound is passed, and then parses it.
 * Parser exceptions become error texts with 1-based line and column numbers.
 */
#include "internal/stream/config_node.h"

#include <yaml-cpp/yaml.h>

#include <string>

#include "internal/base/json_writer.h"
#include "internal/base/platform.h"

namespace linetally::stream {

ConfigNode ConfigNode::Scalar(std::string text) {
  ConfigNode node;
  node.kind_ = Kind::kScalar;
  node.text_ = std::move(text);
  return node;
}

ConfigNode ConfigNode::Map() {
  ConfigNode node;
  node.kind_ = Kind::kMap;
  return node;
}

ConfigNode ConfigNode::Sequence() {
  ConfigNode node;
  node.kind_ = Kind::kSequence;
  return node;
}

// Linear scan of the mapping's members in file order; Set keeps keys unique, so the first match is
// the only one.
const ConfigNode* ConfigNode::Find(std::string_view key) const {
  for (const auto& [name, value] : entries_) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A replaced member keeps its original position; a new key goes at the end. The returned reference
// can be invalidated by a later Set that grows entries_.
ConfigNode& ConfigNode::Set(std::string key, ConfigNode value) {
  for (auto& [name, existing] : entries_) {
    if (name == key) {
      existing = std::move(value);
      return existing;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

// The returned reference can be invalidated by a later Append that grows items_.
ConfigNode& ConfigNode::Append(ConfigNode value) {
  items_.push_back(std::move(value));
  return items_.back();
}

const char* ConfigNode::KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kScalar:
      return "string";
    case Kind::kMap:
      return "object";
    case Kind::kSequence:
      return "list";
  }
  // Reached only for a value outside the enum's four kinds.
  return "unknown";
}

namespace {

std::string linePrefix(const YAML::Mark& mark) {
  // yaml-cpp counts lines from 0; people count from 1.
  return "yaml: line " + std::to_string(mark.line + 1);
}

std::string tooLargeText() {
  return "yaml: the configuration is larger than " + std::to_string(kMaxConfigBytes) + " bytes";
}

// Converts the parser's tree, counting every value it reaches (an alias
// each time it is used) against the configuration's bounds before it is
// copied. The expansion errors name no line: an alias's values sit at its
// anchor, far from where the total ran over.
class Converter {
 public:
  Result<ConfigNode> Convert(const YAML::Node& node, size_t depth) {
    // Every call counts, nulls included, before any other check. An alias to a three-item sequence
    // used twice counts 2 × 4 = 8 values.
    if (++values_ > kMaxConfigValues) {
      return Fail("yaml: the configuration expands to more than " +
                  std::to_string(kMaxConfigValues) + " values (aliases included)");
    }
    // The root is depth 0 and its children are depth 1, so a value at depth 65 is refused.
    if (depth > kMaxConfigDepth) {
      return Fail(linePrefix(node.Mark()) + ": nested more than " +
                  std::to_string(kMaxConfigDepth) + " levels deep");
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return ConfigNode();
      case YAML::NodeType::Scalar:
        if (Status counted = countText(node.Scalar().size()); !counted)
          return Fail(counted.error());
        return ConfigNode::Scalar(node.Scalar());
      case YAML::NodeType::Sequence: {
        ConfigNode out = ConfigNode::Sequence();
        for (const YAML::Node& item : node) {
          Result<ConfigNode> converted = Convert(item, depth + 1);
          if (!converted) return converted;
          out.Append(std::move(*converted));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        ConfigNode out = ConfigNode::Map();
        for (const auto& member : node) {
          // A mapping or sequence used as a key cannot become a std::string key.
          if (!member.first.IsScalar()) {
            return Fail(linePrefix(member.first.Mark()) + ": mapping keys must be texts");
          }
          std::string key = member.first.Scalar();
          if (Status counted = countText(key.size()); !counted) return Fail(counted.error());
          // A key seen earlier in the same mapping is refused, rather than left to Set, which
          // would silently replace it.
          if (out.Find(key) != nullptr) {
            return Fail(linePrefix(member.first.Mark()) + ": duplicate key " + QuoteText(key));
          }
          Result<ConfigNode> converted = Convert(member.second, depth + 1);
          if (!converted) return converted;
          out.Set(std::move(key), std::move(*converted));
        }
        return out;
      }
    }
    return ConfigNode();
  }

 private:
  Status countText(size_t bytes) {
    text_bytes_ += bytes;
    // The total runs across the whole document, mapping keys included, so an error stops the
    // conversion at the first value that passes the bound.
    if (text_bytes_ <= kMaxConfigTextBytes) return Ok();
    return Fail("yaml: the configuration expands to more than " +
                std::to_string(kMaxConfigTextBytes) + " bytes of text (aliases included)");
  }

  size_t values_ = 0;
  size_t text_bytes_ = 0;
};

}  // namespace

Result<ConfigNode> ParseYaml(std::string_view text) {
  // Checked before yaml-cpp sees the text, so an oversized input is never parsed.
  if (text.size() > kMaxConfigBytes) return Fail(tooLargeText());
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return Converter().Convert(root, 0);
  } catch (const YAML::Exception& e) {
    std::string message = "yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                          std::to_string(e.mark.column + 1) + ": " + e.msg;
    return Fail(std::move(message));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

Result<ConfigNode> LoadYamlFile(const std::string& path) {
  Result<platform::File> file = platform::File::OpenRead(path);
  if (!file) return Fail(Wrap("read configuration", file.error()));
  // One byte more than allowed tells a file that is too large, whatever
  // it is (a pipe, a device, a file that grows).
  std::string text;
  char buf[64 * 1024];
  // With 64 KiB reads and a 1 MiB bound, after 16 reads the text is exactly the bound and the loop
  // reads once more. End of file there accepts the text; any further byte pushes it over the bound
  // and stops the loop.
  while (text.size() <= kMaxConfigBytes) {
    Result<size_t> n = file->Read(buf, sizeof(buf));
    if (!n) return Fail(Wrap("read configuration", n.error()));
    if (*n == 0) break;
    text.append(buf, *n);
  }
  if (text.size() > kMaxConfigBytes) return Fail(tooLargeText());
  return ParseYaml(text);
}

}  // namespace linetally::stream
