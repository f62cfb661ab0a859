// The "lomadata" input: its configuration faults, its command lists, and
// its behaviour against the lomasim simulator (ACK byte, checksums, indexed
// mode, the capacity-1 queue, Close during a cycle).

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/stream/config_node.h"
#include "internal/stream/environment.h"
#include "internal/stream/input.h"
#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/input.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback.h"
#include "tests/stream/simulator.h"

namespace lomadata {
namespace {

using namespace std::chrono_literals;
using linetally::Result;
using linetally::Status;
namespace stream = linetally::stream;
using linetally::testing::LogCapture;
using linetally::testing::Simulator;

stream::Environment& testEnvironment() {
  // The Environment is built and lomadata registered only on the first call, then kept for the
  // life of the process. Every test in this file shares it, and registering the same name twice in
  // one Environment would be refused.
  static stream::Environment* env = [] {
    auto* made = new stream::Environment();
    Status registered = RegisterLomaDataInput(*made);
    EXPECT_TRUE(registered.has_value());
    return made;
  }();
  return *env;
}

// Builds the input from YAML the way the runner does: schema check first.
Result<std::unique_ptr<stream::Input>> buildChecked(const std::string& yaml) {
  Result<stream::ConfigNode> node = stream::ParseYaml(yaml);
  if (!node) return linetally::Fail(node.error());
  return testEnvironment().NewInput("lomadata", *node, "input.lomadata");
}

// Builds the input from YAML without the schema check, to reach the
// constructor's own refusals.
Result<std::unique_ptr<lomaDataInput>> buildUnchecked(const std::string& yaml) {
  Result<stream::ConfigNode> node = stream::ParseYaml(yaml);
  if (!node) return linetally::Fail(node.error());
  // ParsedConfig wraps the node directly, so no schema defaults are filled. Errors come back
  // without the "input.lomadata" prefix that NewInput adds.
  return newLomaDataInput(stream::ParsedConfig(*node), stream::Resources{});
}

lomaDataInput* asLomaData(const std::unique_ptr<stream::Input>& input) {
  // dynamic_cast yields null when the Input is not a lomaDataInput. The config test asserts
  // non-null before using the pointer.
  return dynamic_cast<lomaDataInput*>(input.get());
}

// The two required scalar fields come first, so each case adds only the field it is testing.
constexpr char kHead[] = "address: 127.0.0.1:10010\ndevice_id: dev-1\n";

TEST(LomaDataConfigTest, RefusalsNameTheFieldOrTheRule) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Going by the expected errors, machine is a CW3 command name, while general and contaminants
  // are IQ4 names.
  const std::string machine = "  - {name: machine, command: 'Machine?', response_prefix: machine=}\n";
  const std::string general = "  - {name: general, command: 10C, response_prefix: 30C}\n";
  const std::string contaminants = "  - {name: contaminants, command: '105', response_prefix: '305'}\n";
  // Schema refusals carry the field path, while constructor refusals are prefixed with
  // "input.lomadata: ". A missing commands field and an explicit empty list give the same error,
  // because the schema default [] still leaves the list empty. Zero and negative intervals are
  // both refused.
  const Case cases[] = {
      // Schema checks, before the constructor.
      {"device_id: d\ncommands:\n" + machine, "input.lomadata.address: field is required"},
      {std::string(kHead) + "commands:\n" + machine + "  - {command: x, response_prefix: y}\n",
       "input.lomadata.commands[1].name: field is required"},
      {std::string(kHead) + "adress: x\ncommands:\n" + machine,
       "input.lomadata.adress: field not recognised"},
      {std::string(kHead) + "retry_count: many\ncommands:\n" + machine,
       "input.lomadata.retry_count: expected int, got \"many\""},
      {std::string(kHead) + "checksum: yes please\ncommands:\n" + machine,
       "input.lomadata.checksum: expected bool, got \"yes please\""},
      // The constructor's refusals.
      {std::string(kHead) + "interval: soon\ncommands:\n" + machine,
       "input.lomadata: failed to get interval: invalid duration \"soon\""},
      {std::string(kHead) + "interval: 0s\ncommands:\n" + machine,
       "input.lomadata: interval must be greater than zero"},
      {std::string(kHead) + "interval: -5s\ncommands:\n" + machine,
       "input.lomadata: interval must be greater than zero"},
      {std::string(kHead) + "timeout: 3 seconds\ncommands:\n" + machine,
       "input.lomadata: failed to get timeout: invalid duration \"3 seconds\""},
      {std::string(kHead) + "retry_delay: x\ncommands:\n" + machine,
       "input.lomadata: failed to get retry_delay: invalid duration \"x\""},
      {std::string(kHead),
       "input.lomadata: failed to parse commands: commands list is required: specify IQ4 or "
       "CW3 commands explicitly"},
      {std::string(kHead) + "commands: []\n",
       "input.lomadata: failed to parse commands: commands list is required: specify IQ4 or "
       "CW3 commands explicitly"},
      {std::string(kHead) + "commands:\n" + general + machine,
       "input.lomadata: mixed IQ4 and CW3 commands in the same device configuration: each "
       "lomadata input must target a single device type"},
      {std::string(kHead) + "checksum: true\ncommands:\n" + general + contaminants,
       "input.lomadata: checksum must not be enabled for IQ4 devices: IQ4 devices do not "
       "support protocol checksums. Remove 'checksum: true' from the device configuration"},
      {std::string(kHead) + "commands:\n" + machine + machine,
       "input.lomadata: duplicate command name \"machine\": each command must have a unique "
       "name"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<stream::Input>> input = buildChecked(c.yaml);
    ASSERT_FALSE(input.has_value()) << c.yaml;
    EXPECT_EQ(input.error().message(), c.error) << c.yaml;
  }
}

TEST(LomaDataConfigTest, ConstructorReadFailuresAreWrapped) {
  // Values the schema check would have refused reach the constructor only
  // when it is called directly; each read failure names its field.
  const std::string cmds = "commands:\n  - {name: machine, command: 'Machine?', response_prefix: m=}\n";
  // The fields are read in a fixed order, and the first failure is reported. Case three omits
  // retry_delay and checksum yet fails on retry_count, and case four, which omits nothing before
  // checksum, fails there.
  const std::string rest = "interval: 10s\ntimeout: 30s\nretry_count: 3\nretry_delay: 2s\nchecksum: false\n";
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"device_id: d\n" + rest + cmds, "failed to get address: field address not found"},
      {"address: a\ndevice_id: [x]\n" + rest + cmds,
       "failed to get device_id: expected string value, got list"},
      {"address: a\ndevice_id: d\ninterval: 10s\ntimeout: 30s\nretry_count: lots\n" + cmds,
       "failed to get retry_count: expected int value, got \"lots\""},
      {"address: a\ndevice_id: d\ninterval: 10s\ntimeout: 30s\nretry_count: 1\n"
       "retry_delay: 1s\nchecksum: perhaps\n" + cmds,
       "failed to get checksum: expected bool value, got \"perhaps\""},
      {"address: a\ndevice_id: d\n" + rest + "commands: machine\n",
       "failed to parse commands: failed to read commands field: expected list value, got "
       "string"},
      {"address: a\ndevice_id: d\n" + rest + "commands:\n  - {command: c, response_prefix: p}\n",
       "failed to parse commands: failed to get command name: field name not found"},
      {"address: a\ndevice_id: d\n" + rest + "commands:\n  - {name: n, response_prefix: p}\n",
       "failed to parse commands: failed to get command string: field command not found"},
      {"address: a\ndevice_id: d\n" + rest + "commands:\n  - {name: n, command: c}\n",
       "failed to parse commands: failed to get response_prefix: field response_prefix not "
       "found"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<lomaDataInput>> input = buildUnchecked(c.yaml);
    ASSERT_FALSE(input.has_value()) << c.yaml;
    EXPECT_EQ(input.error().message(), c.error) << c.yaml;
  }
}

TEST(LomaDataConfigTest, CommandListsDecideAckChecksumAndFieldNames) {
  // machine and last_batch with checksums: accepted, no ACK; defaults fill in.
  Result<std::unique_ptr<stream::Input>> cw3 = buildChecked(
      std::string(kHead) +
      "checksum: true\ncommands:\n"
      "  - {name: machine, command: 'Machine?', response_prefix: machine=}\n"
      "  - {name: last_batch, command: 'PreviousBatch?', response_prefix: previousbatch=}\n");
  ASSERT_TRUE(cw3.has_value()) << cw3.error().message();
  lomaDataInput* input = asLomaData(*cw3);
  ASSERT_NE(input, nullptr);
  // With CW3 command names the ACK byte is off and checksums may be enabled. Fields the YAML
  // leaves out take the schema defaults of 10s, 30s, 3 and 2s.
  EXPECT_FALSE(input->sendACK());
  EXPECT_TRUE(input->checksum());
  EXPECT_EQ(input->interval(), 10s);
  EXPECT_EQ(input->timeout(), 30s);
  EXPECT_EQ(input->retryCount(), 3);
  EXPECT_EQ(input->retryDelay(), 2s);
  // last_batch sent with another string keeps the built-in's names,
  // minimum, marker and normaliser.
  const CommandConfig& last_batch = input->commands()[1];
  EXPECT_EQ(last_batch.Command, "PreviousBatch?");
  EXPECT_EQ(last_batch.ResponsePrefix, "previousbatch=");
  ASSERT_NE(last_batch.FieldSpecs, nullptr);
  // There are 46 field specs, indexed 0 to 45, but MinFields is 42. A reply with as few as 42
  // fields is accepted.
  EXPECT_EQ(last_batch.FieldSpecs->size(), 46u);
  EXPECT_EQ(last_batch.FieldSpecs->at(45).Name, "avg_resultant_good");
  EXPECT_EQ(last_batch.MinFields, 42);
  EXPECT_EQ(last_batch.EmptyMarker, "#");
  EXPECT_EQ(last_batch.NormalizeFields, &normalizeCW3LastBatch);

  // general and contaminants: the ACK byte.
  Result<std::unique_ptr<stream::Input>> iq4 = buildChecked(
      std::string(kHead) +
      "commands:\n  - {name: general, command: 10C, response_prefix: 30C}\n"
      "  - {name: contaminants, command: '105', response_prefix: '305'}\n");
  ASSERT_TRUE(iq4.has_value()) << iq4.error().message();
  // A command list made only of IQ4 names turns the ACK byte on.
  EXPECT_TRUE(asLomaData(*iq4)->sendACK());

  // A name of neither set: indexed mode, no ACK, checksum allowed.
  Result<std::unique_ptr<stream::Input>> custom = buildChecked(
      std::string(kHead) +
      "checksum: true\ncommands:\n  - {name: custom, command: 'X?', response_prefix: x=}\n");
  ASSERT_TRUE(custom.has_value()) << custom.error().message();
  EXPECT_FALSE(asLomaData(*custom)->sendACK());
  // No field specs and a minimum of 0 mean an indexed-mode reply is keyed by position and any
  // field count is accepted.
  EXPECT_EQ(asLomaData(*custom)->commands()[0].FieldSpecs, nullptr);
  EXPECT_EQ(asLomaData(*custom)->commands()[0].MinFields, 0);
}

TEST(LomaDataConfigTest, SchemaHasEveryFieldInOrderWithItsDefault) {
  // The schema lists exactly eight fields in a fixed order, and none of them is advanced or
  // optional. A field is required exactly when it has no default text, and commands, at index 7,
  // has three required subfields.
  const stream::InputPlugin* plugin = testEnvironment().FindInput("lomadata");
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->spec.status(), stream::PluginStatus::kStable);
  EXPECT_EQ(plugin->spec.summary(), "Polls LOMA devices via LomaData TCP protocol.");
  EXPECT_NE(plugin->spec.description().find("\"protocol\": \"lomadata\""), std::string::npos);
  struct Expected {
    const char* name;
    stream::FieldKind kind;
    const char* default_text;  // empty: required
  };
  const Expected expected[] = {
      {"address", stream::FieldKind::kString, ""},
      {"device_id", stream::FieldKind::kString, ""},
      {"interval", stream::FieldKind::kDuration, "\"10s\""},
      {"timeout", stream::FieldKind::kDuration, "\"30s\""},
      {"retry_count", stream::FieldKind::kInt, "3"},
      {"retry_delay", stream::FieldKind::kDuration, "\"2s\""},
      {"checksum", stream::FieldKind::kBool, "false"},
      {"commands", stream::FieldKind::kObjectList, "[]"},
  };
  const auto& fields = plugin->spec.fields();
  ASSERT_EQ(fields.size(), std::size(expected));
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].name(), expected[i].name);
    EXPECT_EQ(fields[i].kind(), expected[i].kind) << expected[i].name;
    EXPECT_EQ(fields[i].DefaultText(), expected[i].default_text) << expected[i].name;
    // An empty default_text has '\0' as its first character. That is how the table marks a
    // required field.
    EXPECT_EQ(fields[i].required(), expected[i].default_text[0] == '\0') << expected[i].name;
    EXPECT_FALSE(fields[i].advanced() || fields[i].optional()) << expected[i].name;
  }
  const auto& sub = fields[7].fields();
  ASSERT_EQ(sub.size(), 3u);
  EXPECT_EQ(sub[0].name(), "name");
  EXPECT_EQ(sub[1].name(), "command");
  EXPECT_EQ(sub[2].name(), "response_prefix");
  for (const auto& field : sub) EXPECT_TRUE(field.required()) << field.name();
}

// ---------------------------------------------------------------------------
// Against the simulator

std::string inputYaml(const std::string& address, const std::string& device, const std::string& extra,
                      const std::string& commands) {
  // extra must end with a line feed, or the next key joins its line. commands must be indented
  // list items under "commands:".
  return "address: " + address + "\ndevice_id: " + device + "\n" + extra + "commands:\n" + commands;
}

// Reads one message within `limit`.
stream::ReadResult readOne(stream::Input& input, std::chrono::milliseconds limit = 10s) {
  // Each Read gets its own deadline. On failure the test is marked failed, and a default
  // ReadResult comes back so the caller goes on to report its own checks rather than crash.
  Result<stream::ReadResult> read = input.Read(stream::Context::WithTimeout(limit));
  EXPECT_TRUE(read.has_value()) << read.error().message();
  if (!read) return {};
  return std::move(*read);
}

struct Body {
  // A dom::element points into the parser's memory. The padded_string and parser are declared
  // before root so both exist when the constructor parses into root, and they live as long as it
  // does.
  simdjson::padded_string json;
  simdjson::dom::parser dom;
  simdjson::dom::element root;
  explicit Body(const std::string& text) : json(text) {
    EXPECT_EQ(dom.parse(json).get(root), simdjson::SUCCESS) << text;
  }
};

TEST(LomaDataSimulatorTest, IQ4ListIsPolledWithTheAckAfterEveryAnswer) {
  Simulator sim;
  // With --expect-ack the simulator counts whether the ACK byte follows each answer. The stats at
  // the end check this.
  ASSERT_TRUE(sim.Start("iq4", {"--expect-ack"}));
  LogCapture logs;
  Result<std::unique_ptr<stream::Input>> input = buildChecked(inputYaml(
      sim.address(), "iq4-line-1", "interval: 1h\ntimeout: 5s\n",
      "  - {name: general, command: 10C, response_prefix: 30C}\n"
      "  - {name: contaminants, command: '105', response_prefix: '305'}\n"));
  ASSERT_TRUE(input.has_value()) << input.error().message();
  ASSERT_TRUE((*input)->Connect(stream::Context()).has_value());

  // The first cycle runs at once, not after the hour-long first tick.
  stream::ReadResult read = readOne(**input);
  EXPECT_EQ(read.message.Meta("device_id"), "iq4-line-1");
  EXPECT_EQ(read.message.Meta("protocol"), "lomadata");
  EXPECT_EQ(read.message.Meta("success"), "true");
  // The poller sets an ack callback on the result, and calling it with Ok must succeed.
  ASSERT_TRUE(read.ack);
  EXPECT_TRUE(read.ack(stream::Context(), linetally::Ok()).has_value());
  Body body(read.message.body());
  EXPECT_EQ(body.root["success"].get_bool().value_unsafe(), true) << read.message.body();
  EXPECT_EQ(std::string(body.root["data"]["general"]["protocol_version"].get_string().value_unsafe()), "1.6");
  EXPECT_TRUE(body.root["data"]["contaminants"].is_object());
  // The log prints the configured interval as "1h0m0s".
  EXPECT_NE(logs.Text().find("msg=\"Starting LomaData poller for device iq4-line-1 at " +
                             sim.address() + " (interval: 1h0m0s)\""),
            std::string::npos)
      << logs.Text();

  // After Close the next Read reports end of input. The interval of one hour means no second cycle
  // ran.
  ASSERT_TRUE((*input)->Close(stream::Context::WithTimeout(5s)).has_value());
  Result<stream::ReadResult> after = (*input)->Read(stream::Context::WithTimeout(1s));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(stream::IsEndOfInput(after.error())) << after.error().message();

  std::map<std::string, int64_t> stats = sim.Stop();
  ASSERT_FALSE(stats.empty());
  // Two commands in one cycle give two ACKs, each counted as ack_ok, with none missing or wrong.
  EXPECT_EQ(stats["commands"], 2);
  EXPECT_EQ(stats["ack_ok"], 2);
  EXPECT_EQ(stats["ack_missing"], 0);
  EXPECT_EQ(stats["ack_wrong"], 0);
}

TEST(LomaDataSimulatorTest, CW3ListsUseChecksumsWithoutAckAndKeepBuiltInNames) {
  Simulator sim;
  // The three inputs below run one after another against this one simulator, and its stats add up
  // across all three.
  ASSERT_TRUE(sim.Start("cw3", {"--checksum"}));
  const std::string extra = "interval: 1h\ntimeout: 5s\nchecksum: true\n";

  // machine and last_batch with checksums.
  Result<std::unique_ptr<stream::Input>> cw3 = buildChecked(inputYaml(
      sim.address(), "cw3-line-2", extra,
      "  - {name: machine, command: 'Machine?', response_prefix: machine=}\n"
      "  - {name: last_batch, command: 'LastBatch?', response_prefix: lastbatch=}\n"));
  ASSERT_TRUE(cw3.has_value()) << cw3.error().message();
  ASSERT_TRUE((*cw3)->Connect(stream::Context()).has_value());
  stream::ReadResult read = readOne(**cw3);
  ASSERT_TRUE((*cw3)->Close(stream::Context::WithTimeout(5s)).has_value());
  {
    Body body(read.message.body());
    ASSERT_EQ(body.root["success"].get_bool().value_unsafe(), true) << read.message.body();
    EXPECT_TRUE(body.root["data"]["machine"]["machine_type"].is_string());
    // last_batch sent as "LastBatch?" still uses the built-in field names, such as
    // avg_resultant_good.
    EXPECT_TRUE(body.root["data"]["last_batch"]["avg_resultant_good"].is_string());
  }

  // A custom command: indexed mode, fields keyed 0, 1, ...
  Result<std::unique_ptr<stream::Input>> custom = buildChecked(inputYaml(
      sim.address(), "cw3-custom", extra,
      "  - {name: custom, command: 'PackWeights?', response_prefix: packweights=}\n"));
  ASSERT_TRUE(custom.has_value()) << custom.error().message();
  ASSERT_TRUE((*custom)->Connect(stream::Context()).has_value());
  read = readOne(**custom);
  ASSERT_TRUE((*custom)->Close(stream::Context::WithTimeout(5s)).has_value());
  {
    Body body(read.message.body());
    ASSERT_EQ(body.root["success"].get_bool().value_unsafe(), true) << read.message.body();
    simdjson::dom::object fields;
    ASSERT_EQ(body.root["data"]["custom"].get_object().get(fields), simdjson::SUCCESS);
    size_t index = 0;
    // A key "0", "1", ... must exist for each member of the object. With 10 members this proves
    // the keys run 0 through 9 without gaps.
    for (auto field : fields) {
      (void)field;
      EXPECT_TRUE(fields[std::to_string(index)].is_string()) << read.message.body();
      ++index;
    }
    EXPECT_EQ(index, 10u) << read.message.body();
  }

  // last_batch sent as another command keeps its minimum of 42 fields: the
  // 31 fields of CurrentStats? are too few for it.
  Result<std::unique_ptr<stream::Input>> renamed = buildChecked(inputYaml(
      sim.address(), "cw3-renamed", extra,
      "  - {name: last_batch, command: 'CurrentStats?', response_prefix: currentstats=}\n"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  ASSERT_TRUE((*renamed)->Connect(stream::Context()).has_value());
  read = readOne(**renamed);
  ASSERT_TRUE((*renamed)->Close(stream::Context::WithTimeout(5s)).has_value());
  // The poll completes, but the parse fails: 31 fields are under the minimum of 42. The result is
  // marked success false with a parse_error.
  EXPECT_EQ(read.message.Meta("success"), "false");
  {
    Body body(read.message.body());
    EXPECT_EQ(std::string(body.root["error"]["type"].get_string().value_unsafe()), "parse_error");
    EXPECT_EQ(std::string(body.root["error"]["message"].get_string().value_unsafe()),
              "last_batch: insufficient fields: got 31, need at least 42");
  }

  std::map<std::string, int64_t> stats = sim.Stop();
  ASSERT_FALSE(stats.empty());
  // Four commands means two from the first input and one from each of the others. With checksums
  // on there are no checksum errors or NAKs, and no ACK counts because CW3 lists send none.
  EXPECT_EQ(stats["commands"], 4);
  EXPECT_EQ(stats["checksum_errors"], 0);
  EXPECT_EQ(stats["naks"], 0);
  EXPECT_EQ(stats["ack_ok"], 0);
}

// The longest interval and timeout a configuration can write: the first
// cycle runs at once and no other follows.
TEST(LomaDataSimulatorTest, LongestIntervalAndTimeoutPollOnce) {
  Simulator sim;
  ASSERT_TRUE(sim.Start("iq4", {}));
  Result<std::unique_ptr<stream::Input>> input = buildChecked(inputYaml(
      sim.address(), "iq4-longest", "interval: 2562047h\ntimeout: 2562047h\n",
      "  - {name: general, command: 10C, response_prefix: 30C}\n"));
  ASSERT_TRUE(input.has_value()) << input.error().message();
  ASSERT_TRUE((*input)->Connect(stream::Context()).has_value());
  stream::ReadResult read = readOne(**input);
  EXPECT_EQ(read.message.Meta("success"), "true") << read.message.body();
  // The 300ms Read ends with DeadlineExceeded. So no second cycle followed the first, and the
  // simulator saw one command.
  Result<stream::ReadResult> next = (*input)->Read(stream::Context::WithTimeout(300ms));
  ASSERT_FALSE(next.has_value()) << next->message.body();
  EXPECT_EQ(next.error(), linetally::DeadlineExceeded());
  ASSERT_TRUE((*input)->Close(stream::Context::WithTimeout(5s)).has_value());
  std::map<std::string, int64_t> stats = sim.Stop();
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats["commands"], 1);
}

// A loopback address with nothing listening: connections are refused at once.
std::string refusingAddress() { return "127.0.0.1:" + std::to_string(linetally::testing::PickFreePort()); }

TEST(LomaDataQueueTest, AFullQueueDropsTheNewResultWithAWarning) {
  LogCapture logs;
  // Each cycle fails quickly against the refused port with one attempt, and a new one starts every
  // 100ms. The queue holds one result, so with no reader the first failure waits and later ones
  // are dropped.
  Result<std::unique_ptr<stream::Input>> input = buildChecked(inputYaml(
      refusingAddress(), "unread", "interval: 100ms\nretry_count: 1\ntimeout: 1s\n",
      "  - {name: machine, command: 'Machine?', response_prefix: machine=}\n"));
  ASSERT_TRUE(input.has_value()) << input.error().message();
  ASSERT_TRUE((*input)->Connect(stream::Context()).has_value());

  // Nobody reads: the first result waits, the next ones are dropped.
  ASSERT_TRUE(logs.WaitFor("Message channel full for device unread, dropping poll result", 5s))
      << logs.Text();
  std::string text = logs.Text();
  EXPECT_NE(text.find("level=WARN msg=\"Poll failed for device unread: failed to connect after "
                      "1 attempts: dial tcp "),
            std::string::npos)
      << text;
  // Only the queued result was reported as a failed poll; dropped ones were not.
  size_t failed = 0;
  // Searching again from at + 1 counts each "Poll failed" occurrence once. The single match shows
  // that only the queued result was logged as a failed poll.
  for (size_t at = text.find("Poll failed"); at != std::string::npos;
       at = text.find("Poll failed", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 1u) << text;

  // The queued result is the connection failure. Its body has an error of type connection_refused
  // and no data field.
  stream::ReadResult read = readOne(**input, 1s);
  EXPECT_EQ(read.message.Meta("success"), "false");
  Body body(read.message.body());
  EXPECT_EQ(std::string(body.root["error"]["type"].get_string().value_unsafe()),
            "connection_refused");
  EXPECT_EQ(body.root["data"].error(), simdjson::NO_SUCH_FIELD);
  ASSERT_TRUE((*input)->Close(stream::Context::WithTimeout(5s)).has_value());
}

TEST(LomaDataCloseTest, CloseWaitsForTheRunningCycleOrItsDeadline) {
  // A device that accepts and never answers: each cycle lasts one timeout.
  Simulator sim;
  ASSERT_TRUE(sim.Start("iq4", {"--silent"}));
  const std::string extra = "interval: 1h\ntimeout: 1s\nretry_count: 1\n";
  const std::string commands = "  - {name: general, command: 10C, response_prefix: 30C}\n";

  // With time enough, Close returns once the cycle has ended, and the
  // cycle's result is already queued.
  Result<std::unique_ptr<stream::Input>> patient =
      buildChecked(inputYaml(sim.address(), "patient", extra, commands));
  ASSERT_TRUE(patient.has_value()) << patient.error().message();
  ASSERT_TRUE((*patient)->Connect(stream::Context()).has_value());
  // Close is given 10s, well over the 1s cycle, so it waits for the cycle to end. Read with a 0ms
  // deadline then finds the protocol_error result already queued.
  ASSERT_TRUE((*patient)->Close(stream::Context::WithTimeout(10s)).has_value());
  Result<stream::ReadResult> queued = (*patient)->Read(stream::Context::WithTimeout(0ms));
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  EXPECT_NE(queued->message.body().find("\"type\":\"protocol_error\""), std::string::npos)
      << queued->message.body();
  Result<stream::ReadResult> ended = (*patient)->Read(stream::Context::WithTimeout(1s));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(stream::IsEndOfInput(ended.error()));

  // A shorter context: Close gives up with the context's error while the
  // cycle runs on; its result still comes out before the end of input.
  Result<std::unique_ptr<stream::Input>> hasty =
      buildChecked(inputYaml(sim.address(), "hasty", extra, commands));
  ASSERT_TRUE(hasty.has_value()) << hasty.error().message();
  ASSERT_TRUE((*hasty)->Connect(stream::Context()).has_value());
  // 100ms is shorter than the one-second cycle. Close returns DeadlineExceeded, yet the cycle
  // finishes, and its result is read before end of input.
  Status closed = (*hasty)->Close(stream::Context::WithTimeout(100ms));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), linetally::DeadlineExceeded());
  stream::ReadResult last = readOne(**hasty, 10s);
  EXPECT_NE(last.message.body().find("\"device_id\":\"hasty\""), std::string::npos);
  Result<stream::ReadResult> after = (*hasty)->Read(stream::Context::WithTimeout(1s));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(stream::IsEndOfInput(after.error()));
  // Only the shutdown matters here, so the stats are not checked.
  sim.Stop();
}

}  // namespace
}  // namespace lomadata
