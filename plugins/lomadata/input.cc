/*
 * Defines the lomadata input's configuration schema, builds an input from a parsed configuration
 * and runs it. newLomaDataInput reads every field, and parseCommands with mergeFieldSpecs builds
 * the command list. validateCommandsConfig then decides whether the device is an IQ4, which sets
 * the ACK flag. After Connect starts the poll task, pollLoop calls doPoll at once and then on each
 * tick; doPoll opens a fresh connection, serialises the PollResult and puts it in the single slot
 * msgCh_. Read and Close coordinate with that task through mu_, changed_, shutdownCh_ and wg_.
 */
#include "plugins/lomadata/input.h"

#include <climits>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/time.h"
#include "plugins/lomadata/connection.h"
#include "plugins/lomadata/deadline.h"
#include "plugins/lomadata/poll_result.h"

namespace lomadata {

using linetally::Error;
using linetally::Fail;
using linetally::Ok;
using linetally::Result;
using linetally::Status;
using linetally::Wrap;
namespace stream = linetally::stream;

namespace {

// Help text handed to the schema by LomaDataInputSpec; the code never parses it.
constexpr char kDescription[] = R"(Polls LOMA inspection devices (IQ4 metal detectors, CW3 checkweighers) over TCP
using the LomaData protocol. Sends a configurable set of commands and outputs a
uniform map of command results, one message per poll.

All values are raw strings, without type conversion. Parsing and business rules
are left to a downstream processor.

### Connection

The device port is typically 10010 and is configured per device in `address`.
Connections are short-lived: each poll connects, sends every command and
disconnects.

### Commands

Commands are configured per device type:

- IQ4: `10C` (general) and `105` (contaminants).
- CW3: `Machine?`, `ProductSettings?`, `CurrentStats?`, `PackWeights?` and
  `LastBatch?`.

### Example output

```json
{
  "data": {
    "machine": {"machine_type": "CW3", "identity": "Line 2", "lane": "1"},
    "current_stats": {"batch_number": "42", "mean_weight": "501.3"}
  },
  "device_id": "3f2b8c1e-6a0d-4c55-9e7a-1d2f3a4b5c6d",
  "timestamp": "2026-01-27T14:30:45Z",
  "protocol": "lomadata",
  "success": true
}
```
)";

// The ACK function of every message: nothing to do, since a message that
// was not delivered is never offered again.
Status ackNothing(const stream::Context&, const Status&) { return Ok(); }

}  // namespace

stream::ConfigSpec LomaDataInputSpec() {
  using stream::ConfigField;
  stream::ConfigSpec spec;
  // commands defaults to an empty list, so the schema accepts a missing key, and parseCommands
  // then refuses the empty list, which makes the list required in practice.
  spec.Stable()
      .Summary("Polls LOMA devices via LomaData TCP protocol.")
      .Description(kDescription)
      .Field(ConfigField::String("address",
                                 "Device address in ip:port format (e.g., 192.168.1.55:10010)."))
      .Field(ConfigField::String("device_id",
                                 "Device UUID for message tagging. Must match the database "
                                 "device ID."))
      .Field(ConfigField::Duration("interval", "Polling interval between device queries.")
                 .DefaultText("10s"))
      .Field(ConfigField::Duration("timeout", "TCP connection and read timeout.")
                 .DefaultText("30s"))
      .Field(ConfigField::Int("retry_count",
                              "Number of connection retry attempts before reporting failure.")
                 .DefaultInt(3))
      .Field(ConfigField::Duration("retry_delay",
                                   "Base delay between retries (exponential backoff applied).")
                 .DefaultText("2s"))
      .Field(ConfigField::Bool("checksum",
                               "Enable CW3-style protocol checksum. Enabled by default for CW3 "
                               "devices. Set to false only if checksums have been disabled at "
                               "the CW3 operator screen. IQ4 devices do not use checksums.")
                 .DefaultBool(false))
      .Field(ConfigField::ObjectList(
                 "commands",
                 "List of commands to poll. Required. Specify device-specific commands (IQ4 or "
                 "CW3).",
                 {
                     ConfigField::String("name",
                                         "Logical command name (e.g., machine, general)."),
                     ConfigField::String("command",
                                         "Protocol command string (e.g., Machine?, 10C)."),
                     ConfigField::String("response_prefix",
                                         "Expected response prefix (e.g., machine=, 30C)."),
                 })
                 .DefaultEmptyList());
  return spec;
}

Status RegisterLomaDataInput(stream::Environment& env) {
  // Runs once per configured input; builds the concrete type and upcasts it to stream::Input,
  // passing any build error through unchanged.
  return env.RegisterInput(
      kInputName, LomaDataInputSpec(),
      [](const stream::ParsedConfig& config,
         const stream::Resources& resources) -> Result<std::unique_ptr<stream::Input>> {
        Result<std::unique_ptr<lomaDataInput>> input = newLomaDataInput(config, resources);
        if (!input) return Fail(input.error());
        return std::unique_ptr<stream::Input>(std::move(*input));
      });
}

// ---------------------------------------------------------------------------
// Configuration

Result<std::vector<CommandConfig>> parseCommands(const stream::ParsedConfig& config) {
  Result<std::vector<stream::ParsedConfig>> objects = config.FieldObjectList("commands");
  if (!objects) return Fail(Wrap("failed to read commands field", objects.error()));
  if (objects->empty()) {
    return Fail("commands list is required: specify IQ4 or CW3 commands explicitly");
  }
  std::vector<CommandConfig> commands;
  commands.reserve(objects->size());
  // Each entry needs all three strings; the first missing one ends parsing with its error, so no
  // partial list is ever returned.
  for (const stream::ParsedConfig& object : *objects) {
    Result<std::string> name = object.FieldString("name");
    if (!name) return Fail(Wrap("failed to get command name", name.error()));
    Result<std::string> command = object.FieldString("command");
    if (!command) return Fail(Wrap("failed to get command string", command.error()));
    Result<std::string> prefix = object.FieldString("response_prefix");
    if (!prefix) return Fail(Wrap("failed to get response_prefix", prefix.error()));
    CommandConfig cmd;
    cmd.Name = std::move(*name);
    cmd.Command = std::move(*command);
    cmd.ResponsePrefix = std::move(*prefix);
    commands.push_back(std::move(cmd));
  }
  // Merging runs only after the whole list is read, and a command gets built-in field details
  // purely by its name.
  mergeFieldSpecs(commands);
  return commands;
}

void mergeFieldSpecs(std::vector<CommandConfig>& commands) {
  // Built-ins are keyed by name, and CW3 entries are inserted after IQ4 ones, so a name present in
  // both lists would take the CW3 entry.
  std::map<std::string, CommandConfig> builtins;
  for (CommandConfig& cmd : DefaultIQ4Commands()) builtins[cmd.Name] = std::move(cmd);
  for (CommandConfig& cmd : DefaultCW3Commands()) builtins[cmd.Name] = std::move(cmd);
  // Only Name is matched: a configured command named general that sends another command string
  // still gets general's field specs and normaliser. FieldSpecs is a pointer to the built-in's
  // static table.
  for (CommandConfig& cmd : commands) {
    auto it = builtins.find(cmd.Name);
    if (it == builtins.end()) continue;
    cmd.FieldSpecs = it->second.FieldSpecs;
    cmd.MinFields = it->second.MinFields;
    cmd.NormalizeFields = it->second.NormalizeFields;
    cmd.EmptyMarker = it->second.EmptyMarker;
  }
}

Result<bool> validateCommandsConfig(const std::vector<CommandConfig>& commands, bool checksum) {
  // Device type is inferred from names alone. A name found in neither built-in list counts as
  // neither type, so an all-custom list returns false (no ACK) and allows checksum.
  std::set<std::string> iq4_names;
  std::set<std::string> cw3_names;
  for (const CommandConfig& cmd : DefaultIQ4Commands()) iq4_names.insert(cmd.Name);
  for (const CommandConfig& cmd : DefaultCW3Commands()) cw3_names.insert(cmd.Name);

  std::set<std::string> seen;
  bool has_iq4 = false;
  bool has_cw3 = false;
  for (const CommandConfig& cmd : commands) {
    // set::insert reports false for a name already present; the first duplicate ends validation.
    if (!seen.insert(cmd.Name).second) {
      return Fail("duplicate command name " + linetally::QuoteText(cmd.Name) +
                  ": each command must have a unique name");
    }
    has_iq4 = has_iq4 || iq4_names.count(cmd.Name) != 0;
    has_cw3 = has_cw3 || cw3_names.count(cmd.Name) != 0;
  }
  // Checked after the loop, so a duplicate name is reported before a mix of types.
  if (has_iq4 && has_cw3) {
    return Fail(
        "mixed IQ4 and CW3 commands in the same device configuration: each lomadata input "
        "must target a single device type");
  }
  if (checksum && has_iq4) {
    return Fail(
        "checksum must not be enabled for IQ4 devices: IQ4 devices do not support protocol "
        "checksums. Remove 'checksum: true' from the device configuration");
  }
  // The result doubles as the ACK choice; newLomaDataInput stores it in sendACK.
  return has_iq4;
}

Result<std::unique_ptr<lomaDataInput>> newLomaDataInput(const stream::ParsedConfig& config,
                                                        const stream::Resources& resources) {
  lomaDataInput::Settings settings;

  Result<std::string> address = config.FieldString("address");
  if (!address) return Fail(Wrap("failed to get address", address.error()));
  settings.address = std::move(*address);

  Result<std::string> device_id = config.FieldString("device_id");
  if (!device_id) return Fail(Wrap("failed to get device_id", device_id.error()));
  settings.deviceID = std::move(*device_id);

  Result<std::chrono::nanoseconds> interval = config.FieldDuration("interval");
  if (!interval) return Fail(Wrap("failed to get interval", interval.error()));
  // The ticker needs a positive period; zero or less would only fail later,
  // at run time, so refuse it here where the user sees it.
  if (interval->count() <= 0) return Fail("interval must be greater than zero");
  settings.interval = *interval;

  Result<std::chrono::nanoseconds> timeout = config.FieldDuration("timeout");
  if (!timeout) return Fail(Wrap("failed to get timeout", timeout.error()));
  settings.timeout = *timeout;

  Result<int64_t> retry_count = config.FieldInt("retry_count");
  if (!retry_count) return Fail(Wrap("failed to get retry_count", retry_count.error()));
  // FieldInt yields int64_t but the setting is int; a value such as 3000000000 would change when
  // narrowed, so it is refused rather than cast.
  if (*retry_count > INT_MAX || *retry_count < INT_MIN) {
    return Fail("failed to get retry_count: value " + std::to_string(*retry_count) +
                " out of range");
  }
  settings.retryCount = static_cast<int>(*retry_count);

  Result<std::chrono::nanoseconds> retry_delay = config.FieldDuration("retry_delay");
  if (!retry_delay) return Fail(Wrap("failed to get retry_delay", retry_delay.error()));
  settings.retryDelay = *retry_delay;

  Result<bool> checksum = config.FieldBool("checksum");
  if (!checksum) return Fail(Wrap("failed to get checksum", checksum.error()));
  settings.checksum = *checksum;

  Result<std::vector<CommandConfig>> commands = parseCommands(config);
  if (!commands) return Fail(Wrap("failed to parse commands", commands.error()));

  // Validation needs the checksum flag, which is why checksum is read before the commands.
  Result<bool> is_iq4 = validateCommandsConfig(*commands, settings.checksum);
  if (!is_iq4) return Fail(is_iq4.error());
  settings.commands = std::move(*commands);
  settings.sendACK = *is_iq4;

  return std::make_unique<lomaDataInput>(resources.logger, std::move(settings));
}

// ---------------------------------------------------------------------------
// The input

lomaDataInput::lomaDataInput(stream::Logger logger, Settings settings)
    : logger_(std::move(logger)),
      address_(std::move(settings.address)),
      deviceID_(std::move(settings.deviceID)),
      interval_(settings.interval),
      timeout_(settings.timeout),
      retryDelay_(settings.retryDelay),
      commands_(std::move(settings.commands)),
      retryCount_(settings.retryCount),
      checksum_(settings.checksum),
      sendACK_(settings.sendACK) {}

// Raises the same stop signal as Close. The join is needed because the task uses this and must end
// before the members are destroyed; without Connect the thread is not joinable and nothing waits.
lomaDataInput::~lomaDataInput() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdownCh_ = true;
  }
  changed_.notify_all();
  if (poll_task_.joinable()) poll_task_.join();
}

Status lomaDataInput::Connect(const stream::Context&) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // One poll task per input, and none after Close: the input is not
    // restarted.
    if (started_ || shutdownCh_) return Ok();
    // started_ is set under the lock before the thread is created, so concurrent Connect calls
    // start at most one task.
    started_ = true;
  }
  logger_.Info("Starting LomaData poller for device " + deviceID_ + " at " + address_ +
               " (interval: " + linetally::FormatDuration(interval_) + ")");
  // The count is raised before the thread exists, so a Read or Close right after Connect already
  // sees a running task.
  wg_.Add(1);
  try {
    poll_task_ = std::thread([this] {
      // A failing poll task ends this input's polling only; the pipeline
      // still sees the task end.
      try {
        pollLoop();
      } catch (const std::exception& e) {
        logger_.Error(std::string("LomaData poll task ended by an exception: ") + e.what());
      } catch (...) {
        logger_.Error("LomaData poll task ended by an exception");
      }
      wg_.Done();
      // A Read waiting for the end of input looks at the task's end too.
      { std::lock_guard<std::mutex> relock(mu_); }
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    // No thread was started, so the count is lowered again. started_ stays set, so a later Connect
    // returns Ok without starting a task.
    wg_.Done();
    return Fail(Error(std::string("start poll task: ") + e.what(), e.code()));
  }
  return Ok();
}

void lomaDataInput::pollLoop() {
  // The first cycle runs as soon as the task starts, without holding mu_.
  doPoll();

  // The ticker starts after the first cycle, on a fixed grid. An interval
  // too long for the clock puts the next tick at its end: never.
  Clock::time_point next_tick = DeadlineAfter(interval_);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    // wait_until returns the predicate's value: true means the stop signal is raised, false means
    // the deadline passed without it.
    bool stopped = changed_.wait_until(lock, next_tick, [this] { return shutdownCh_; });
    if (stopped) break;
    Clock::time_point now = Clock::now();
    if (now < next_tick) continue;  // woken early
    // This tick is taken now; the next one is the first grid point after
    // now, so ticks that fell during a long cycle collapse into the one
    // delivered when it ends.
    auto missed = (now - next_tick) / interval_;
    next_tick = AddSaturated(next_tick, interval_ * (missed + 1));
    // mu_ is released during the cycle, so Read and Close are never blocked by device I/O; doPoll
    // takes mu_ itself to queue its message.
    lock.unlock();
    doPoll();
    lock.lock();
  }
}

void lomaDataInput::doPoll() {
  // A new Connection is built for every cycle from the constant settings held by the input.
  ConnectionConfig config;
  config.Address = address_;
  config.Timeout = timeout_;
  config.RetryCount = retryCount_;
  config.RetryDelay = retryDelay_;
  config.BufferSize = 0;
  config.Checksum = checksum_;
  config.SendACK = sendACK_;
  Connection connection = NewConnection(config);
  PollResult result = connection.PollDeviceMulti(deviceID_, commands_);

  stream::Message msg;
  // If serialisation throws, this cycle is dropped with an error log and nothing is queued; the
  // next tick polls again.
  try {
    std::string body;
    AppendJSON(&body, result);
    msg.set_body(std::move(body));
  } catch (const std::exception& e) {
    logger_.Error("Failed to serialize poll result for device " + deviceID_ + ": " + e.what());
    return;
  }
  msg.SetMeta("device_id", deviceID_);
  msg.SetMeta("protocol", kProtocolName);
  msg.SetMeta("success", result.Success ? "true" : "false");

  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Never waits for Read: if the previous message has not been taken, this cycle's message is
    // discarded and the older one is kept.
    if (!msgCh_.has_value()) {
      msgCh_ = std::move(msg);
      queued = true;
    }
  }
  if (!queued) {
    logger_.Warn("Message channel full for device " + deviceID_ + ", dropping poll result");
    return;
  }
  // Notified after the lock is released. A failed poll is queued as well; only the log level
  // differs.
  changed_.notify_all();
  if (result.Success) {
    logger_.Debug("Poll successful for device " + deviceID_);
  } else {
    logger_.Warn("Poll failed for device " + deviceID_ + ": " +
                 (result.Error ? result.Error->Message : std::string()));
  }
}

Result<stream::ReadResult> lomaDataInput::Read(const stream::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  // A queued message is handed out even after Close, and the end of input
  // waits for the poll task: the cycle that was running at Close still
  // delivers its result.
  Status waited = ctx.Wait(changed_, lock, [this] {
    return msgCh_.has_value() || (shutdownCh_ && wg_.Idle());
  });
  if (msgCh_.has_value()) {
    // The message moves to the caller and the slot is emptied, making room for the next cycle.
    stream::ReadResult out{std::move(*msgCh_), ackNothing};
    msgCh_.reset();
    return out;
  }
  // A successful wait with an empty slot can only mean the stop signal plus an idle task, hence
  // end of input; a failed wait returns the context's error.
  if (waited) return Fail(stream::EndOfInput());
  return Fail(waited.error());
}

Status lomaDataInput::Close(const stream::Context& ctx) {
  logger_.Info("Stopping LomaData poller for device " + deviceID_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Notifying after raising the flag wakes both the poll loop's wait and any Read blocked on
    // changed_; a second Close only repeats this.
    shutdownCh_ = true;
  }
  changed_.notify_all();
  // Waits on the task count only; the thread object itself is joined in the destructor.
  return wg_.Wait(ctx);
}

}  // namespace lomadata
