// The "lomadata" stream input: one configured input polls one LOMA device.
// At Connect and then every `interval` it runs a poll cycle over the
// configured command list and queues one message per cycle whose body is
// the cycle's PollResult as JSON, with the metadata "device_id", "protocol"
// ("lomadata") and "success" ("true"/"false").
//
// RegisterLomaDataInput() adds the input to an engine environment; the
// program calls it once at start with Environment::Global().
//
// Threads: the engine calls Connect, then Read and Close (Read and Close may
// run at the same time); the input runs one poll task of its own. A queue of
// capacity 1 is the only hand-over between them: the poll task never waits
// on it and drops a cycle's message when the previous one is still queued.

#ifndef LINETALLY_PLUGINS_LOMADATA_INPUT_H_
#define LINETALLY_PLUGINS_LOMADATA_INPUT_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/stream/config_spec.h"
#include "internal/stream/context.h"
#include "internal/stream/environment.h"
#include "internal/stream/input.h"
#include "internal/stream/logger.h"
#include "internal/stream/message.h"
#include "internal/stream/parsed_config.h"
#include "internal/stream/wait_group.h"
#include "plugins/lomadata/commands.h"

namespace lomadata {

// The name the input is registered under.
inline constexpr char kInputName[] = "lomadata";

// The configuration schema of the input: fields, defaults and texts.
linetally::stream::ConfigSpec LomaDataInputSpec();

// Registers "lomadata" with `env`. Fails when the name is already taken.
linetally::Status RegisterLomaDataInput(linetally::stream::Environment& env);

class lomaDataInput : public linetally::stream::Input {
 public:
  struct Settings {
    std::string address;
    std::string deviceID;
    std::chrono::nanoseconds interval{0};
    std::chrono::nanoseconds timeout{0};
    std::chrono::nanoseconds retryDelay{0};
    std::vector<CommandConfig> commands;
    int retryCount = 0;
    bool checksum = false;
    bool sendACK = false;
  };

  lomaDataInput(linetally::stream::Logger logger, Settings settings);
  // Raises the stop signal and waits for a running poll cycle to end.
  ~lomaDataInput() override;

  lomaDataInput(const lomaDataInput&) = delete;
  lomaDataInput& operator=(const lomaDataInput&) = delete;

  // Starts the poll task and returns at once; no device is contacted here.
  linetally::Status Connect(const linetally::stream::Context& ctx) override;
  // The next queued message; end of input once the input is closed, its
  // poll task has ended and nothing is left in the queue; or the context's
  // error.
  linetally::Result<linetally::stream::ReadResult> Read(
      const linetally::stream::Context& ctx) override;
  // Raises the stop signal and waits for the poll task; returns the
  // context's error if it ends first (the running cycle then ends on its own).
  linetally::Status Close(const linetally::stream::Context& ctx) override;

  // Runs one poll cycle and offers its message to the queue.
  void doPoll();

  const std::string& address() const { return address_; }
  const std::string& deviceID() const { return deviceID_; }
  std::chrono::nanoseconds interval() const { return interval_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  std::chrono::nanoseconds retryDelay() const { return retryDelay_; }
  const std::vector<CommandConfig>& commands() const { return commands_; }
  int retryCount() const { return retryCount_; }
  bool checksum() const { return checksum_; }
  bool sendACK() const { return sendACK_; }

 private:
  using Clock = std::chrono::steady_clock;

  // The body of the poll task: a cycle at once, then one per tick until the
  // stop signal. A tick missed during a cycle is delivered once when the
  // cycle ends; further missed ticks are dropped.
  void pollLoop();

  const linetally::stream::Logger logger_;

  std::mutex mu_;
  // Signalled when the queue or the stop signal changes, or the task ends.
  std::condition_variable_any changed_;
  bool shutdownCh_ = false;                                 // the stop signal; raised once
  std::optional<linetally::stream::Message> msgCh_;         // queue of capacity 1
  bool started_ = false;                                    // Connect has run

  const std::string address_;
  const std::string deviceID_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds timeout_;
  const std::chrono::nanoseconds retryDelay_;
  const std::vector<CommandConfig> commands_;
  linetally::stream::WaitGroup wg_;  // counts the running poll task
  const int retryCount_;
  const bool checksum_;
  const bool sendACK_;

  std::thread poll_task_;
};

// Builds an input from its checked configuration. Errors:
// "failed to get <field>: <cause>", "interval must be greater than zero",
// "failed to parse commands: <cause>" and the errors of validateCommandsConfig.
linetally::Result<std::unique_ptr<lomaDataInput>> newLomaDataInput(
    const linetally::stream::ParsedConfig& config,
    const linetally::stream::Resources& resources);

// Reads the `commands` list: name, command and response_prefix of each,
// completed by mergeFieldSpecs. Errors: "failed to read commands field: <cause>",
// "commands list is required: specify IQ4 or CW3 commands explicitly",
// "failed to get command name: <cause>", "failed to get command string: <cause>",
// "failed to get response_prefix: <cause>".
linetally::Result<std::vector<CommandConfig>> parseCommands(
    const linetally::stream::ParsedConfig& config);

// Gives every command that carries a built-in name the built-in's field
// names, minimum, empty marker and normaliser; its command string and
// prefix stay as configured. Other commands stay in indexed mode.
void mergeFieldSpecs(std::vector<CommandConfig>& commands);

// True when the list targets an IQ4 (and so gets the ACK byte). Errors:
// duplicate names, IQ4 and CW3 names mixed, checksum on for IQ4.
linetally::Result<bool> validateCommandsConfig(const std::vector<CommandConfig>& commands,
                                               bool checksum);

}  // namespace lomadata

#endif  // LINETALLY_PLUGINS_LOMADATA_INPUT_H_
