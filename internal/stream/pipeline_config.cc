/*
 * Turns the configuration tree into a PipelineConfig, checking only its shape: the known top-level
 * names, exactly one of input or inputs, each input block holding a single type name, and an
 * optional output. Every error starts with the place it refers to, joined by errorAt as "place:
 * reason". The inputs' and plug-in outputs' own fields are copied unchecked, while stdout and file
 * outputs are checked completely here.
 */
#include "internal/stream/pipeline_config.h"

namespace linetally::stream {
namespace {

Error errorAt(std::string_view path, std::string_view reason) {
  std::string message(path);
  message += ": ";
  message += reason;
  return Error(std::move(message));
}

std::string expectedText(const char* wanted, const ConfigNode& node) {
  return std::string("expected ") + wanted + ", got " + ConfigNode::KindName(node.kind());
}

// A block of the form "<type>: {fields}" with exactly one member.
Result<InputBlock> parseInputBlock(const ConfigNode& block, const std::string& path) {
  if (!block.IsMap()) return Fail(errorAt(path, expectedText("object", block)));
  // A block with two type names such as {a: {}, b: {}} fails with "got 2"; an empty map with "got
  // 0".
  if (block.entries().size() != 1) {
    return Fail(errorAt(path, "expected exactly one input type, got " +
                             std::to_string(block.entries().size())));
  }
  // The inner value may be of any kind, even null; only the input's own spec checks it.
  const auto& [type, config] = block.entries().front();
  InputBlock out;
  out.type = type;
  // The place grows with the type: "inputs[2]" and "lomadata" give "inputs[2].lomadata", the
  // prefix of later errors for that input.
  out.path = path + "." + type;
  out.config = config;
  return out;
}

Result<OutputConfig> parseOutput(const ConfigNode& node) {
  OutputConfig out;
  // A null output gives the default, standard output.
  if (node.IsNull()) return out;
  if (!node.IsMap()) return Fail(errorAt("output", expectedText("object", node)));
  if (node.entries().size() != 1) {
    return Fail(errorAt("output", "expected exactly one output type, got " +
                                 std::to_string(node.entries().size())));
  }
  const auto& [type, config] = node.entries().front();
  std::string path = "output." + type;
  if (type == "stdout") {
    // stdout takes no fields: null and an empty map pass, a map with fields names its first field
    // as not recognised, any other kind is a kind error.
    if (!config.IsNull() && !(config.IsMap() && config.entries().empty())) {
      if (config.IsMap()) {
        return Fail(errorAt(path + "." + config.entries().front().first, "field not recognised"));
      }
      return Fail(errorAt(path, expectedText("object", config)));
    }
    out.kind = OutputConfig::Kind::kStdout;
    return out;
  }
  if (type == "file") {
    if (!config.IsNull() && !config.IsMap()) return Fail(errorAt(path, expectedText("object", config)));
    for (const auto& [name, value] : config.entries()) {
      // Any field other than path is refused before the missing-path check.
      if (name != "path") return Fail(errorAt(path + "." + name, "field not recognised"));
    }
    // A config that is not a map gives no path and so ends in "field is required".
    const ConfigNode* file_path = config.IsMap() ? config.Find("path") : nullptr;
    if (file_path == nullptr || file_path->IsNull()) {
      return Fail(errorAt(path + ".path", "field is required"));
    }
    if (!file_path->IsScalar()) return Fail(errorAt(path + ".path", expectedText("string", *file_path)));
    // Only an empty text is refused; a path of spaces is kept as written.
    if (file_path->text().empty()) return Fail(errorAt(path + ".path", "must not be empty"));
    out.kind = OutputConfig::Kind::kFile;
    out.path = file_path->text();
    return out;
  }
  // Another name is an output plug-in; the pipeline checks that it exists
  // and its fields against its spec.
  out.kind = OutputConfig::Kind::kPlugin;
  out.type = type;
  out.config = config;
  return out;
}

}  // namespace

Result<PipelineConfig> ParsePipelineConfig(const ConfigNode& root) {
  // A null document is reported as a missing input.
  if (root.IsNull()) return Fail(errorAt("input", "field is required"));
  if (!root.IsMap()) return Fail(Error("configuration: " + expectedText("object", root)));
  for (const auto& [name, value] : root.entries()) {
    // Unknown top-level names are refused first, so "outptu" is reported even when the inputs are
    // also wrong.
    if (name != "input" && name != "inputs" && name != "output") {
      return Fail(errorAt(name, "field not recognised"));
    }
  }
  const ConfigNode* single = root.Find("input");
  const ConfigNode* list = root.Find("inputs");
  // A field written as null counts as not given, so "input: null" beside a list under inputs is
  // accepted.
  if (single != nullptr && single->IsNull()) single = nullptr;
  if (list != nullptr && list->IsNull()) list = nullptr;
  if (single != nullptr && list != nullptr) {
    return Fail(errorAt("inputs", "give either input or inputs, not both"));
  }
  if (single == nullptr && list == nullptr) return Fail(errorAt("input", "field is required"));

  PipelineConfig config;
  if (single != nullptr) {
    Result<InputBlock> block = parseInputBlock(*single, "input");
    if (!block) return Fail(block.error());
    config.inputs.push_back(std::move(*block));
  } else {
    if (!list->IsSequence()) return Fail(errorAt("inputs", expectedText("list", *list)));
    // An empty list is refused rather than giving a pipeline with no input.
    if (list->items().empty()) return Fail(errorAt("inputs", "at least one input is required"));
    for (size_t i = 0; i < list->items().size(); ++i) {
      Result<InputBlock> block =
          parseInputBlock(list->items()[i], "inputs[" + std::to_string(i) + "]");
      if (!block) return Fail(block.error());
      config.inputs.push_back(std::move(*block));
    }
  }

  const ConfigNode* output = root.Find("output");
  Result<OutputConfig> parsed_output = parseOutput(output ? *output : ConfigNode());
  if (!parsed_output) return Fail(parsed_output.error());
  config.output = std::move(*parsed_output);
  return config;
}

}  // namespace linetally::stream
