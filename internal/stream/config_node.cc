#include "internal/stream/config_node.h"

#include <yaml-cpp/yaml.h>

#include <string>

#include "internal/base/json_writer.h"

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

const ConfigNode* ConfigNode::Find(std::string_view key) const {
  for (const auto& [name, value] : entries_) {
    if (name == key) return &value;
  }
  return nullptr;
}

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
  return "unknown";
}

namespace {

std::string linePrefix(const YAML::Mark& mark) {
  // yaml-cpp counts lines from 0; people count from 1.
  return "yaml: line " + std::to_string(mark.line + 1);
}

Result<ConfigNode> convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return ConfigNode();
    case YAML::NodeType::Scalar:
      return ConfigNode::Scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      ConfigNode out = ConfigNode::Sequence();
      for (const YAML::Node& item : node) {
        Result<ConfigNode> converted = convert(item);
        if (!converted) return converted;
        out.Append(std::move(*converted));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      ConfigNode out = ConfigNode::Map();
      for (const auto& member : node) {
        if (!member.first.IsScalar()) {
          return Fail(linePrefix(member.first.Mark()) + ": mapping keys must be texts");
        }
        std::string key = member.first.Scalar();
        if (out.Find(key) != nullptr) {
          return Fail(linePrefix(member.first.Mark()) + ": duplicate key " + QuoteText(key));
        }
        Result<ConfigNode> converted = convert(member.second);
        if (!converted) return converted;
        out.Set(std::move(key), std::move(*converted));
      }
      return out;
    }
  }
  return ConfigNode();
}

}  // namespace

Result<ConfigNode> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return convert(root);
  } catch (const YAML::Exception& e) {
    std::string message = "yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                          std::to_string(e.mark.column + 1) + ": " + e.msg;
    return Fail(std::move(message));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace linetally::stream
