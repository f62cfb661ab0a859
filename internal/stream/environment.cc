/*
 * Keeps plug-ins in two name-ordered maps guarded by one mutex and builds inputs and outputs from
 * them. Registration refuses empty and taken names. NewInput and NewOutput look the plug-in up,
 * check the block with its ConfigSpec and call the constructor only with the checked configuration
 * and a Logger tagged with the block's path. Plug-ins are held by unique_ptr, so the pointers
 * returned by Find and the listings do not move when later registrations grow the maps.
 */
#include "internal/stream/environment.h"

#include "internal/base/json_writer.h"

namespace linetally::stream {

Environment& Environment::Global() {
  static Environment* global = new Environment();  // never destroyed: used until exit
  return *global;
}

Status Environment::RegisterInput(std::string name, ConfigSpec spec,
                                  InputConstructor constructor) {
  if (name.empty()) return Fail("input name must not be empty");
  std::lock_guard<std::mutex> lock(mu_);
  if (inputs_.count(name) != 0) {
    return Fail("input " + QuoteText(name) + " is already registered");
  }
  auto plugin = std::make_unique<InputPlugin>();
  plugin->name = name;
  plugin->spec = std::move(spec);
  plugin->constructor = std::move(constructor);
  // The name is moved only after it was copied into plugin->name, so the plug-in keeps its own
  // copy.
  inputs_.emplace(std::move(name), std::move(plugin));
  return Ok();
}

const InputPlugin* Environment::FindInput(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = inputs_.find(name);
  return it == inputs_.end() ? nullptr : it->second.get();
}

std::vector<const InputPlugin*> Environment::Inputs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const InputPlugin*> out;
  out.reserve(inputs_.size());
  // The map is ordered by name, so the list comes out sorted; the pointers stay usable after the
  // lock is released because no method here removes a plug-in.
  for (const auto& [name, plugin] : inputs_) out.push_back(plugin.get());
  return out;
}

Result<std::unique_ptr<Input>> Environment::NewInput(std::string_view name,
                                                     const ConfigNode& config,
                                                     std::string_view path) const {
  // FindInput takes and releases the lock itself, so no lock is held while the check and the
  // constructor run, and a constructor calling back into the environment does not deadlock.
  const InputPlugin* plugin = FindInput(name);
  if (plugin == nullptr) {
    return Fail(std::string(path) + ": unknown input type " + QuoteText(name));
  }
  Result<ParsedConfig> parsed = plugin->spec.Check(config, path);
  if (!parsed) return Fail(parsed.error());
  Resources resources{Logger(std::string(path))};
  Result<std::unique_ptr<Input>> input = plugin->constructor(*parsed, resources);
  // Constructor errors get the path as a prefix here; schema errors already carry it from Check.
  if (!input) return Fail(Wrap(path, input.error()));
  // A successful but null result becomes an error, so callers always receive a non-null input.
  if (*input == nullptr) return Fail(std::string(path) + ": constructor returned no input");
  return input;
}

Status Environment::RegisterOutput(std::string name, ConfigSpec spec,
                                   OutputConstructor constructor) {
  if (name.empty()) return Fail("output name must not be empty");
  std::lock_guard<std::mutex> lock(mu_);
  // stdout and file are never stored in outputs_ but are refused as taken, so no plug-in can
  // shadow them.
  if (outputs_.count(name) != 0 || name == "stdout" || name == "file") {
    return Fail("output " + QuoteText(name) + " is already registered");
  }
  auto plugin = std::make_unique<OutputPlugin>();
  plugin->name = name;
  plugin->spec = std::move(spec);
  plugin->constructor = std::move(constructor);
  outputs_.emplace(std::move(name), std::move(plugin));
  return Ok();
}

const OutputPlugin* Environment::FindOutput(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = outputs_.find(name);
  return it == outputs_.end() ? nullptr : it->second.get();
}

std::vector<const OutputPlugin*> Environment::Outputs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const OutputPlugin*> out;
  out.reserve(outputs_.size());
  for (const auto& [name, plugin] : outputs_) out.push_back(plugin.get());
  return out;
}

Result<std::unique_ptr<Sink>> Environment::NewOutput(std::string_view name,
                                                     const ConfigNode& config,
                                                     std::string_view path) const {
  const OutputPlugin* plugin = FindOutput(name);
  if (plugin == nullptr) {
    // With no registered outputs this yields stdout or file; with a and b registered it yields
    // stdout, file, a or b.
    std::string known = "stdout";
    // FindOutput has already released the lock, so Outputs() can take it again here.
    std::vector<const OutputPlugin*> outputs = Outputs();
    known += outputs.empty() ? " or file" : ", file";
    for (size_t i = 0; i < outputs.size(); ++i) {
      known += i + 1 == outputs.size() ? " or " : ", ";
      known += outputs[i]->name;
    }
    return Fail(std::string(path) + ": unknown output type (use " + known + ")");
  }
  Result<ParsedConfig> parsed = plugin->spec.Check(config, path);
  if (!parsed) return Fail(parsed.error());
  Resources resources{Logger(std::string(path))};
  Result<std::unique_ptr<Sink>> sink = plugin->constructor(*parsed, resources);
  if (!sink) return Fail(Wrap(path, sink.error()));
  if (*sink == nullptr) return Fail(std::string(path) + ": constructor returned no output");
  return sink;
}

}  // namespace linetally::stream
