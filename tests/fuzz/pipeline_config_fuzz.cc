// Fuzz target: a pipeline configuration file of linetally-stream.
//
// The input is the YAML text. It goes the way the runner loads a file, up to
// where the runner would open the output and start polling: the YAML parser,
// the shape check of the document, then each input block's schema check and
// the construction of its input (which contacts nothing). A failure at any
// step must be an error with a text, never a fault.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/stream/config_node.h"
#include "internal/stream/environment.h"
#include "internal/stream/pipeline_config.h"
#include "plugins/lomadata/input.h"

namespace {

namespace stream = linetally::stream;

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "pipeline configuration fault: %s\ninput (%zu bytes): %.*s\n", what,
               text.size(), static_cast<int>(text.size()), text.data());
  std::abort();
}

const stream::Environment& env() {
  static stream::Environment* env = [] {
    auto* e = new stream::Environment();
    if (!lomadata::RegisterLomaDataInput(*e)) std::abort();
    return e;
  }();
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  linetally::Result<stream::ConfigNode> root = stream::ParseYaml(text);
  if (!root) {
    if (root.error().message().empty()) fault("YAML error without a text", text);
    return 0;
  }
  linetally::Result<stream::PipelineConfig> config = stream::ParsePipelineConfig(*root);
  if (!config) {
    if (config.error().message().empty()) fault("shape error without a text", text);
    return 0;
  }
  if (config->inputs.empty()) fault("a checked configuration without inputs", text);
  for (const stream::InputBlock& block : config->inputs) {
    auto input = env().NewInput(block.type, block.config, block.path);
    if (!input && input.error().message().empty()) fault("input error without a text", text);
  }
  return 0;
}
