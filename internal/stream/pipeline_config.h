// PipelineConfig is the runner's configuration file after its shape has been
// checked: one or more input blocks (each naming one registered input type
// and holding that input's own configuration) and one output.
//
//   input:              # one input; or "inputs:" with a list of such blocks
//     lomadata: { address: 127.0.0.1:10010, ... }
//   output:             # optional; standard output is the default
//     file: { path: /var/lib/linetally/line2.jsonl }   # or "stdout: {}"
//                                                      # or a plug-in: "mqtt: {...}"
//
// The inputs' and output plug-ins' own fields are checked later, against
// their plug-in's spec.
// Plain values; ParsePipelineConfig is thread-safe.

#ifndef LINETALLY_INTERNAL_STREAM_PIPELINE_CONFIG_H_
#define LINETALLY_INTERNAL_STREAM_PIPELINE_CONFIG_H_

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/stream/config_node.h"

namespace linetally::stream {

struct InputBlock {
  std::string type;    // registered input name, e.g. "lomadata"
  std::string path;    // where the block stands: "input.lomadata", "inputs[2].lomadata"
  ConfigNode config;   // the input's own fields
};

struct OutputConfig {
  enum class Kind { kStdout, kFile, kPlugin };
  Kind kind = Kind::kStdout;
  std::string path;  // kFile: the file lines are appended to
  std::string type;  // kPlugin: registered output name, e.g. "mqtt"
  ConfigNode config; // kPlugin: the output's own fields
};

struct PipelineConfig {
  std::vector<InputBlock> inputs;
  OutputConfig output;
};

// Checks the document's shape. Errors name the place: "input: field is
// required", "inputs[1]: expected exactly one input type, got 2",
// "output.file.path: field is required", "outptu: field not recognised".
Result<PipelineConfig> ParsePipelineConfig(const ConfigNode& root);

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_PIPELINE_CONFIG_H_
