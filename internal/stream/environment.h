// Environment is the registry of input and output plug-ins by name. A
// plug-in registers once, with its configuration spec and its constructor;
// the engine then builds inputs and outputs from configuration blocks: the
// block is checked against the plug-in's schema first, and only a block that passes
// reaches the constructor.
//
// Global() is the process-wide environment the program registers its
// plug-ins with at start. Thread-safe.

#ifndef LINETALLY_INTERNAL_STREAM_ENVIRONMENT_H_
#define LINETALLY_INTERNAL_STREAM_ENVIRONMENT_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/stream/config_node.h"
#include "internal/stream/config_spec.h"
#include "internal/stream/input.h"
#include "internal/stream/logger.h"
#include "internal/stream/parsed_config.h"
#include "internal/stream/sink.h"

namespace linetally::stream {

// What the engine gives a plug-in's constructor besides its configuration.
struct Resources {
  Logger logger;
};

using InputConstructor =
    std::function<Result<std::unique_ptr<Input>>(const ParsedConfig&, const Resources&)>;

struct InputPlugin {
  std::string name;
  ConfigSpec spec;
  InputConstructor constructor;
};

using OutputConstructor =
    std::function<Result<std::unique_ptr<Sink>>(const ParsedConfig&, const Resources&)>;

struct OutputPlugin {
  std::string name;
  ConfigSpec spec;
  OutputConstructor constructor;
};

class Environment {
 public:
  Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  static Environment& Global();

  // Fails with "input %q is already registered" for a name taken before,
  // and with "input name must not be empty".
  Status RegisterInput(std::string name, ConfigSpec spec, InputConstructor constructor);

  // The plug-in of `name`, or null. The pointer stays valid for the
  // environment's lifetime.
  const InputPlugin* FindInput(std::string_view name) const;
  // Every registered input, by name.
  std::vector<const InputPlugin*> Inputs() const;

  // Checks `config` against the plug-in's spec and constructs the input.
  // `path` names the block in errors: "<path>.<field>: <reason>" for a
  // schema fault, "<path>: <constructor error>" for a refusal, and
  // "<path>: unknown input type %q" when no plug-in has `name`.
  Result<std::unique_ptr<Input>> NewInput(std::string_view name, const ConfigNode& config,
                                          std::string_view path) const;

  // The same for output plug-ins. "stdout" and "file" are the engine's own
  // and cannot be registered. Errors: "output %q is already registered",
  // "output name must not be empty"; NewOutput: "<path>.<field>: <reason>",
  // "<path>: <constructor error>", "<path>: unknown output type (use
  // stdout, file or <registered names>)".
  Status RegisterOutput(std::string name, ConfigSpec spec, OutputConstructor constructor);
  const OutputPlugin* FindOutput(std::string_view name) const;
  std::vector<const OutputPlugin*> Outputs() const;
  Result<std::unique_ptr<Sink>> NewOutput(std::string_view name, const ConfigNode& config,
                                          std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<InputPlugin>, std::less<>> inputs_;
  std::map<std::string, std::unique_ptr<OutputPlugin>, std::less<>> outputs_;
};

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_ENVIRONMENT_H_
