// linetally-stream runs stream inputs on their own: every message body goes
// to the output as one JSON line.
//
//   linetally-stream -c FILE     run the pipeline described in FILE (YAML)
//   linetally-stream list        the registered inputs and outputs with their summaries
//   linetally-stream schema NAME an input's or output's fields, types, defaults, texts
//
// Exit status: 0 after a normal stop, 1 for a configuration fault (reported
// before any device is contacted) or an output failure, 2 for a bad command
// line. SIGINT and SIGTERM stop every input (10 s at most) and flush the
// output.


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/thread_entry.h"
#include "internal/mqtt/stream_output.h"
#include "internal/stream/config_node.h"
#include "internal/stream/environment.h"
#include "internal/stream/pipeline.h"
#include "internal/stream/pipeline_config.h"
#include "plugins/lomadata/input.h"

namespace {

using linetally::Error;
using linetally::Result;
using linetally::RunGuarded;
using linetally::Status;
namespace stream = linetally::stream;
namespace log = linetally::log;

constexpr std::chrono::seconds kCloseLimit{10};

constexpr char kUsage[] =
    "usage: linetally-stream -c FILE      run the pipeline described in FILE\n"
    "       linetally-stream list         list the registered inputs and outputs\n"
    "       linetally-stream schema NAME  show the configuration fields of an input or output\n";

void printError(std::string_view text) {
  std::string line = "linetally-stream: ";
  line += text;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

int listInputs(const stream::Environment& env) {
  struct Row {
    std::string kind, name, summary;
  };
  std::vector<Row> rows;
  for (const stream::InputPlugin* plugin : env.Inputs()) {
    rows.push_back({"input", plugin->name, plugin->spec.summary()});
  }
  for (const stream::OutputPlugin* plugin : env.Outputs()) {
    rows.push_back({"output", plugin->name, plugin->spec.summary()});
  }
  size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.name.size());
  for (const Row& row : rows) {
    std::string line = row.kind;
    line.append(8 - row.kind.size(), ' ');
    line += row.name;
    line.append(width + 2 - row.name.size(), ' ');
    line += row.summary;
    line += '\n';
    std::fputs(line.c_str(), stdout);
  }
  return 0;
}

int showSchema(const stream::Environment& env, const std::string& name) {
  const stream::ConfigSpec* spec = nullptr;
  if (const stream::InputPlugin* input = env.FindInput(name)) {
    spec = &input->spec;
  } else if (const stream::OutputPlugin* output = env.FindOutput(name)) {
    spec = &output->spec;
  }
  if (spec == nullptr) {
    printError("unknown input or output \"" + name + "\" (see linetally-stream list)");
    return 1;
  }
  std::string text = name + " (" + stream::PluginStatusName(spec->status()) + ")\n" +
                     spec->summary() + "\n\nFields:\n" + spec->FieldsText() + "\n" +
                     spec->description();
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::fputs(text.c_str(), stdout);
  return 0;
}

// Where a stop signal goes. The signal thread is never joined (it may wait
// for a signal until the process ends), so it reaches the pipeline only through
// this record, which is cleared before the pipeline is destroyed.
struct StopTarget {
  std::mutex mu;
  stream::Pipeline* pipeline = nullptr;  // null once the pipeline is gone
};

// Clears the stop target when the pipeline's owner leaves its scope.
class StopTargetClearer {
 public:
  explicit StopTargetClearer(std::shared_ptr<StopTarget> target) : target_(std::move(target)) {}
  ~StopTargetClearer() {
    std::lock_guard<std::mutex> lock(target_->mu);
    target_->pipeline = nullptr;
  }
  StopTargetClearer(const StopTargetClearer&) = delete;
  StopTargetClearer& operator=(const StopTargetClearer&) = delete;

 private:
  std::shared_ptr<StopTarget> target_;
};

// Reads and checks the file and builds every input; nothing is started.
Result<std::unique_ptr<stream::Pipeline>> loadPipeline(const stream::Environment& env,
                                                       const std::string& path) {
  Result<stream::ConfigNode> root = stream::LoadYamlFile(path);
  if (!root) return linetally::Fail(root.error());
  Result<stream::PipelineConfig> config = stream::ParsePipelineConfig(*root);
  if (!config) return linetally::Fail(config.error());
  return stream::Pipeline::Build(env, *config, kCloseLimit);
}

int runPipeline(const stream::Environment& env, const std::string& path) {
  // Stop signals are taken by one thread of ours and must be caught before
  // any other thread exists; a closed pipe must show up as a write error,
  // not end the process.
  linetally::platform::CatchStopSignals();

  Result<std::unique_ptr<stream::Pipeline>> pipeline = loadPipeline(env, path);
  if (!pipeline) {
    printError(path + ": " + pipeline.error().message());
    return 1;
  }
  stream::Pipeline* running = pipeline->get();

  auto target = std::make_shared<StopTarget>();
  target->pipeline = running;
  StopTargetClearer clearer(target);  // declared after `pipeline`: runs first
  try {
    std::thread([target] {
      RunGuarded("signal watcher", [&] {
        const linetally::platform::StopSignal received = linetally::platform::WaitForStopSignal();
        std::lock_guard<std::mutex> lock(target->mu);
        if (target->pipeline == nullptr) return;
        log::Info("stopping", {{"signal", linetally::platform::StopSignalName(received)}});
        target->pipeline->RequestStop();
      });
    }).detach();
  } catch (const std::system_error& e) {
    printError(std::string("start signal thread: ") + e.what());
    return 1;
  }

  Status started = running->Start();
  if (!started) {
    printError(started.error().message());
    return 1;
  }
  running->Wait();
  Status stopped = running->Shutdown();
  int left_running = running->inputs_left_running();
  log::Info("stopped", {{"lines_written", running->lines_written()},
                        {"inputs_left_running", left_running}});
  int status = 0;
  if (!stopped) {
    printError(stopped.error().message());
    status = 1;
  }
  if (left_running > 0) {
    // A device cycle is still running past the limit; its result could not
    // be written anyway. Leave without waiting for it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);

  stream::Environment& env = stream::Environment::Global();
  Status registered = lomadata::RegisterLomaDataInput(env);
  if (!registered) {
    printError("register input lomadata: " + registered.error().message());
    return 1;
  }
  registered = linetally::mqtt::RegisterMqttOutput(env);
  if (!registered) {
    printError("register output mqtt: " + registered.error().message());
    return 1;
  }

  if (args.size() == 1 && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "list") return listInputs(env);
  if (args.size() == 2 && args[0] == "schema") return showSchema(env, args[1]);
  std::optional<std::string> config;
  if (args.size() == 2 && (args[0] == "-c" || args[0] == "--config")) {
    config = args[1];
  } else if (args.size() == 1 && (args[0].starts_with("-c=") || args[0].starts_with("--config="))) {
    config = args[0].substr(args[0].find('=') + 1);
  }
  if (config) {
    // The runner fails with status 1 rather than terminate on an exception.
    int status = 1;
    RunGuarded("runner", [&] { status = runPipeline(env, *config); });
    return status;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
