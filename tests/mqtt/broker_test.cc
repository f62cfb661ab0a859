// The MQTT output of linetally-stream and linetally's event mirror against
// real brokers on 127.0.0.1: Debian's mosquitto (restarted, killed, with
// passwords and TLS) and a three-node nats-server cluster with JetStream and
// its MQTT listener. The same tests run the Windows programs under wine
// (see onWine below).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/http_client.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/mqtt/broker.h"
#include "tests/stream/simulator.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_MOSQUITTO()                                                  \
  if (!HaveMosquitto()) GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps)"

// The programs under test are the Linux builds, or the Windows builds under
// wine when LINETALLY_WINDOWS_STREAM_EXE and LINETALLY_WINDOWS_EXE name them
// (scripts/test-windows runs these tests so, against the same Linux brokers).
bool onWine() {
  return std::getenv("LINETALLY_WINDOWS_STREAM_EXE") != nullptr &&
         std::getenv("LINETALLY_WINDOWS_EXE") != nullptr;
}

// The command line that starts a program: the Linux `binary`, or the
// Windows one named by `windows_env` through WINE_RUN.
std::vector<std::string> programCommand(const char* binary, const char* windows_env,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (onWine()) {
    argv = {WINE_RUN, std::getenv(windows_env)};
  } else {
    argv = {binary};
#if defined(LINETALLY_TEST_PROGRAM_EMULATOR)
    // A cross build's programs run under the emulator its toolchain names.
    argv.insert(argv.begin(), LINETALLY_TEST_PROGRAM_EMULATOR);
#endif
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A path of this machine as the program under test names it: wine's drive
// Z: is the root of the Linux file system.
std::string programPath(const std::string& path) {
  if (!onWine()) return path;
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// `text` as the log writes it inside a quoted value: backslashes doubled
// (a Windows path's).
std::string logText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The ordered stop: SIGTERM, or under wine SIGINT (wine turns it into the
// console's Ctrl+C event).
int stopSignal() {
  return onWine() ? platform::Signals().interrupt : platform::Signals().terminate;
}

std::string jsonField(const std::string& json, const std::string& key) {
  std::smatch match;
  std::regex pattern("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(json, match, pattern) ? match[1].str() : "";
}

// A runner configuration: one lomadata input per address (device ids
// <prefix>-0, <prefix>-1, ...: two CW3 commands, checksums on) and an mqtt
// output with the given extra settings. The two commands' answers change at
// every poll (growing counters, fresh pack weights), so each poll result's
// JSON is unique and tells a resent message from a new one (timestamps are
// whole seconds).
std::string runnerYaml(const std::vector<std::string>& addresses, const std::string& prefix,
                       const std::string& interval, const std::string& mqtt_settings) {
  std::string yaml = "inputs:\n";
  for (size_t i = 0; i < addresses.size(); ++i) {
    yaml += "  - lomadata:\n      address: " + addresses[i] + "\n      device_id: " + prefix +
            "-" + std::to_string(i) + "\n      interval: " + interval +
            "\n      timeout: 5s\n      checksum: true\n      commands:\n"
            "        - { name: current_stats, command: \"CurrentStats?\", "
            "response_prefix: \"currentstats=\" }\n"
            "        - { name: pack_weights, command: \"PackWeights?\", "
            "response_prefix: \"packweights=\" }\n";
  }
  yaml += "output:\n  mqtt:\n" + mqtt_settings;
  return yaml;
}

// The bytes of a runner's buffer folder's segment files.
uint64_t spoolBytes(const std::string& folder) {
  std::error_code ec;
  uint64_t bytes = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".seg") bytes += it->file_size(ec);
  }
  return bytes;
}

// How many messages a runner has put in its buffer folder since it was
// made: the end of its newest segment file (a segment is named after the
// sequence number of its first record; a record is two little-endian 32-bit
// lengths, topic then payload, and those bytes). 0 when there is none.
int64_t spooledMessages(const std::string& folder) {
  int64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".seg") continue;
    std::string bytes = ReadFileOrEmpty(it->path().string());
    int64_t count = 0;
    size_t offset = 0;
    auto u32 = [&](size_t at) {
      uint32_t value = 0;
      for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
      return static_cast<size_t>(value);
    };
    while (bytes.size() - offset >= 8) {
      size_t length = 8 + u32(offset) + u32(offset + 4);
      if (bytes.size() - offset < length) break;
      offset += length;
      ++count;
    }
    total = std::max<int64_t>(total, std::stoll(it->path().stem().string()) + count);
  }
  return total;
}

class Runner {
 public:
  Runner(const TempDir& dir, const std::string& name, const std::string& yaml,
         const EnvironmentChanges& env = {})
      : log_(dir.Join(name + ".log")) {
    WriteFileOrDie(dir.Join(name + ".yaml"), yaml);
    process_ =
        std::make_unique<Process>(programCommand(RUNNER_BINARY, "LINETALLY_WINDOWS_STREAM_EXE",
                                                 {"-c", programPath(dir.Join(name + ".yaml"))}),
                                  dir.Join(name + ".out"), log_, env);
  }
  std::string Log() const { return ReadFileOrEmpty(log_); }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit, int count = 1) {
    return WaitUntil([&] { return CountInFile(log_, text) >= count; }, limit);
  }
  std::optional<int> Stop(int signal) {
    process_->Signal(signal);
    return process_->Wait(30s);
  }
  // The "buffered" count of the publisher's `nth` "connected" line (1 is
  // the first), or -1 when the log has fewer.
  int64_t BufferedAtConnect(int nth) const {
    std::string log = Log();
    std::regex pattern("connected to MQTT broker\" url=\\S+ client_id=\\S+ buffered=([0-9]+)");
    int seen = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern);
         it != std::sregex_iterator(); ++it) {
      if (++seen == nth) return std::stoll((*it)[1].str());
    }
    return -1;
  }
  // The "published" count of the publisher's last words.
  int64_t Published() const {
    std::smatch match;
    std::string log = Log();
    std::regex pattern("MQTT publisher stopped\" url=\\S+ published=([0-9]+) delivered=([0-9]+)");
    if (!std::regex_search(log, match, pattern)) return -1;
    return std::stoll(match[1].str());
  }

 private:
  std::string log_;
  std::unique_ptr<Process> process_;
};

// Per device: the timestamps of its messages in the order they first came,
// duplicates (a resend after a lost acknowledgement) left out.
std::map<std::string, std::vector<std::string>> firstArrivals(
    const std::vector<Subscriber::Message>& messages, int* duplicates) {
  std::map<std::string, std::vector<std::string>> out;
  std::set<std::string> seen;
  *duplicates = 0;
  for (const Subscriber::Message& message : messages) {
    if (message.topic.ends_with("/status")) continue;
    if (!seen.insert(message.payload).second) {
      ++*duplicates;
      continue;
    }
    out[jsonField(message.payload, "device_id")].push_back(jsonField(message.payload, "timestamp"));
  }
  return out;
}

size_t totalArrivals(const std::map<std::string, std::vector<std::string>>& arrivals) {
  size_t total = 0;
  for (const auto& [device, stamps] : arrivals) total += stamps.size();
  return total;
}

// Each device's messages came in the order they were made.
void expectOrdered(const std::map<std::string, std::vector<std::string>>& arrivals) {
  for (const auto& [device, stamps] : arrivals) {
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << device;
  }
}

TEST(MqttRunnerTest, PublishesEachCommandOnItsTopicWithStatusAndLastWill) {
  SKIP_WITHOUT_MOSQUITTO();
  TempDir dir;
  Mosquitto broker(dir.path(), {});
  ASSERT_TRUE(broker.Start());
  Simulator sim;
  ASSERT_TRUE(sim.Start("cw3", {"--checksum"}, 2));
  Subscriber data(dir.path(), "data", broker.port(), "plant/#");
  Runner runner(dir, "runner",
                runnerYaml(sim.addresses(), "cw", "300ms",
                           "    url: " + broker.url() +
                               "\n    client_id: runner-a\n"
                               "    topic: plant/${device_id}/${command}\n"
                               "    buffer_dir: " +
                               programPath(dir.Join("buffer")) + "\n"));
  ASSERT_TRUE(data.WaitForCount(8, 30s)) << runner.Log();

  for (const Subscriber::Message& message : data.Messages()) {
    SCOPED_TRACE(message.topic + " " + message.payload);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message.topic, match,
                                 std::regex("plant/(cw-[01])/(current_stats|pack_weights)")));
    EXPECT_FALSE(message.retained);
    // The poll result's JSON with this command's data only.
    EXPECT_TRUE(message.payload.starts_with("{\"data\":{\"" + match[2].str() + "\":{\""));
    EXPECT_EQ(message.payload.find(match[2] == "pack_weights" ? "\"current_stats\""
                                                              : "\"pack_weights\""),
              std::string::npos);
    EXPECT_NE(message.payload.find("},\"device_id\":\"" + match[1].str() +
                                   "\",\"timestamp\":\""),
              std::string::npos);
    EXPECT_TRUE(message.payload.ends_with(",\"protocol\":\"lomadata\",\"success\":true}"));
  }

  // The runner's retained status, then the broker's last will when it vanishes.
  {
    Subscriber status(dir.path(), "status-1", broker.port(), "linetally/runner-a/status");
    ASSERT_TRUE(status.WaitForCount(1, 10s));
    EXPECT_TRUE(status.Messages()[0].retained);
    EXPECT_EQ(status.Messages()[0].payload, "online");
  }
  runner.Stop(platform::Signals().kill);
  Subscriber after(dir.path(), "status-2", broker.port(), "linetally/runner-a/status");
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<Subscriber::Message> seen = after.Messages();
    return !seen.empty() && seen.back().payload == "offline";
  }, 20s));
}

TEST(MqttRunnerTest, QoS1LosesNothingWhileTheBrokerIsStoppedFor15Seconds) {
  SKIP_WITHOUT_MOSQUITTO();
  TempDir dir;
  Mosquitto broker(dir.path(), {});
  ASSERT_TRUE(broker.Start());
  Simulator sim;
  ASSERT_TRUE(sim.Start("cw3", {"--checksum"}, 2));
  Subscriber sub(dir.path(), "sub", broker.port(), "linetally/#");
  Runner runner(dir, "runner",
                runnerYaml(sim.addresses(), "cw", "250ms",
                           "    url: " + broker.url() +
                               "\n    client_id: runner-b\n"
                               "    status_topic: \"\"\n    buffer_dir: " +
                               programPath(dir.Join("buffer")) + "\n"));
  ASSERT_TRUE(sub.WaitForCount(4, 30s)) << runner.Log();

  broker.Stop();
  ASSERT_TRUE(runner.WaitForLog("connection to MQTT broker lost, retrying", 10s)) << runner.Log();
  std::this_thread::sleep_for(15s);
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(runner.WaitForLog("connected to MQTT broker", 30s, 2)) << runner.Log();
  // The runner catches up with the outage's backlog while it runs: a stop
  // waits only a few seconds for the broker and keeps the rest for the next
  // run, and on a loaded machine a Windows build under wine sends only a few
  // dozen messages a second while the test's two devices make eight. So it
  // is stopped once the subscriber lacks no more than a second's messages
  // of those the runner has buffered.
  const int64_t backlog = runner.BufferedAtConnect(2);
  ASSERT_GT(backlog, 40) << runner.Log();  // the outage alone makes about 120
  int duplicates = 0;
  int64_t spooled = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        spooled = spooledMessages(dir.Join("buffer"));
        int64_t arrived =
            static_cast<int64_t>(totalArrivals(firstArrivals(sub.Messages(), &duplicates)));
        return spooled > backlog && arrived + 8 >= spooled;
      },
      120s))
      << runner.Log() << "\nbuffered " << spooled << " received "
      << totalArrivals(firstArrivals(sub.Messages(), &duplicates)) << "\n"
      << broker.Log();
  ASSERT_EQ(runner.Stop(stopSignal()), 0) << runner.Log();

  int64_t published = runner.Published();
  ASSERT_GT(published, backlog) << runner.Log();
  ASSERT_TRUE(WaitUntil([&] {
    return static_cast<int64_t>(totalArrivals(firstArrivals(sub.Messages(), &duplicates))) >= published;
  }, 30s)) << runner.Log() << "\nreceived " << totalArrivals(firstArrivals(sub.Messages(), &duplicates))
           << "\n" << broker.Log();
  std::map<std::string, std::vector<std::string>> arrivals =
      firstArrivals(sub.Messages(), &duplicates);
  EXPECT_EQ(static_cast<int64_t>(totalArrivals(arrivals)), published);
  EXPECT_EQ(arrivals.size(), 2u);
  expectOrdered(arrivals);
  // The outage is in the log with the buffer's fill level.
  EXPECT_TRUE(std::regex_search(runner.Log(), std::regex("broker unreachable, retrying\" url=\\S+ "
                                                         "error=.* buffered=[0-9]+ max_messages=100000")))
      << runner.Log();
}

TEST(MqttRunnerTest, ARunnerKilledWhileTheBrokerIsAwayDeliversItsBufferAfterARestart) {
  SKIP_WITHOUT_MOSQUITTO();
  TempDir dir;
  Mosquitto broker(dir.path(), {});  // not started yet: the broker is away
  std::string settings = "    url: " + broker.url() +
                         "\n    client_id: runner-c\n"
                         "    buffer_dir: " +
                         programPath(dir.Join("buffer")) + "\n";
  int64_t served = 0;
  {
    Simulator sim;
    ASSERT_TRUE(sim.Start("cw3", {"--checksum"}, 1));
    Runner first(dir, "first", runnerYaml(sim.addresses(), "before", "200ms", settings));
    ASSERT_TRUE(first.WaitForLog("broker unreachable, retrying", 20s)) << first.Log();
    // Killed once its buffer holds five times what it held at first (one
    // poll's message or more): several polls' messages.
    uint64_t first_bytes = 0;
    ASSERT_TRUE(WaitUntil([&] { return (first_bytes = spoolBytes(dir.Join("buffer"))) > 0; }, 20s));
    ASSERT_TRUE(WaitUntil([&] { return spoolBytes(dir.Join("buffer")) >= 5 * first_bytes; }, 20s));
    first.Stop(platform::Signals().kill);
    served = sim.Stop()["connections"];
  }
  ASSERT_GT(served, 3);

  ASSERT_TRUE(broker.Start());
  Subscriber sub(dir.path(), "sub", broker.port(), "linetally/#");
  Simulator sim;
  ASSERT_TRUE(sim.Start("cw3", {"--checksum"}, 1));
  Runner second(dir, "second", runnerYaml(sim.addresses(), "after", "1s", settings));
  ASSERT_TRUE(second.WaitForLog("MQTT buffer holds messages from an earlier run", 20s))
      << second.Log();
  int duplicates = 0;
  // Every cycle of the killed runner, but perhaps the one it was killed in.
  ASSERT_TRUE(WaitUntil([&] {
    return static_cast<int64_t>(firstArrivals(sub.Messages(), &duplicates)["before-0"].size()) >=
           served - 1;
  }, 30s)) << second.Log() << "\nreceived " << sub.Messages().size() << " served " << served
           << "\n" << broker.Log();
  std::map<std::string, std::vector<std::string>> arrivals =
      firstArrivals(sub.Messages(), &duplicates);
  EXPECT_LE(static_cast<int64_t>(arrivals["before-0"].size()), served);
  expectOrdered(arrivals);
  // The old messages went out before the new run's.
  std::vector<Subscriber::Message> messages = sub.Messages();
  auto first_data = std::find_if(messages.begin(), messages.end(), [](const auto& message) {
    return message.topic != "linetally/runner-c/status";
  });
  ASSERT_NE(first_data, messages.end());
  EXPECT_EQ(jsonField(first_data->payload, "device_id"), "before-0");
  EXPECT_EQ(second.Stop(stopSignal()), 0);
}

TEST(MqttRunnerTest, BadCredentialsAndAWrongCaGiveClearTexts) {
  SKIP_WITHOUT_MOSQUITTO();
  TempDir dir;
  ASSERT_TRUE(MakeCertificates(dir.path()));
  Mosquitto broker(dir.path(), {.password = true, .tls = true});
  ASSERT_TRUE(broker.Start());
  Simulator sim;
  ASSERT_TRUE(sim.Start("cw3", {"--checksum"}, 1));
  WriteFileOrDie(dir.Join("good-password"), "Pw-7f3a9\n");
  WriteFileOrDie(dir.Join("bad-password"), "Pw-wrong\n");
  struct Case {
    std::string name;
    std::string settings;
    EnvironmentChanges env;
    std::string expected;
  };
  std::string base = "    url: " + broker.url() + "\n    client_id: runner-d\n    username: plant\n";
  std::vector<Case> cases = {
      {"good",
       "    password_file: " + programPath(dir.Join("good-password")) +
           "\n    ca_file: " + programPath(dir.Join("ca.pem")) + "\n",
       {},
       "msg=\"connected to MQTT broker\""},
      {"env",
       "    password_env: PLANT_MQTT_PASSWORD\n    ca_file: " + programPath(dir.Join("ca.pem")) +
           "\n",
       {{"PLANT_MQTT_PASSWORD", "Pw-7f3a9"}},
       "msg=\"connected to MQTT broker\""},
      {"password",
       "    password_file: " + programPath(dir.Join("bad-password")) +
           "\n    ca_file: " + programPath(dir.Join("ca.pem")) + "\n",
       {},
       "level=ERROR msg=\"broker refused the connection: not authorised (check the user name "
       "and password)\""},
      {"ca",
       "    password_file: " + programPath(dir.Join("good-password")) +
           "\n    ca_file: " + programPath(dir.Join("other-ca.pem")) + "\n",
       {},
       "level=ERROR msg=\"TLS failure: certificate verify failed (the broker's certificate is "
       "not signed by the CA in " +
           logText(programPath(dir.Join("other-ca.pem"))) + ")\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner(dir, "runner-" + c.name,
                  runnerYaml(sim.addresses(), "cw", "1s",
                             base + c.settings + "    buffer_dir: " +
                                 programPath(dir.Join("buf-" + c.name)) + "\n"),
                  c.env);
    EXPECT_TRUE(runner.WaitForLog(c.expected, 20s)) << runner.Log();
    EXPECT_EQ(runner.Stop(stopSignal()), 0) << runner.Log();
    EXPECT_EQ(runner.Log().find("Pw-"), std::string::npos) << runner.Log();
  }

  // An inline password is refused before anything connects.
  Runner inline_password(dir, "runner-inline",
                         runnerYaml(sim.addresses(), "cw", "1s",
                                    base + "    password: Pw-7f3a9\n    buffer_dir: " +
                                        dir.Join("buf-inline") + "\n"));
  EXPECT_EQ(inline_password.Stop(0), 1);
  EXPECT_NE(ReadFileOrEmpty(dir.Join("runner-inline.log"))
                .find("output.mqtt: password must not be written in the configuration: use "
                      "password_file or password_env"),
            std::string::npos);
}

TEST(MqttRunnerTest, DeliversThroughANatsClusterWithANodeKilledMidRun) {
  if (!HaveNatsServer()) GTEST_SKIP() << "nats-server is not installed (scripts/install-deps)";
  TempDir dir;
  NatsCluster cluster(dir.path());
  ASSERT_TRUE(cluster.Start());
  Simulator sim;
  ASSERT_TRUE(sim.Start("cw3", {"--checksum"}, 2));
  // The subscriber stays on node 2; the runner knows nodes 0 and 1 and is
  // connected to node 0 when it is killed.
  Subscriber sub(dir.path(), "sub", cluster.mqtt_port(2), "linetally/#");
  Runner runner(dir, "runner",
                runnerYaml(sim.addresses(), "cw", "250ms",
                           "    url: " + cluster.MqttUrl(0) + "," + cluster.MqttUrl(1) +
                               "\n    client_id: runner-e\n    buffer_dir: " +
                               programPath(dir.Join("buffer")) + "\n"));
  ASSERT_TRUE(sub.WaitForCount(8, 60s)) << runner.Log();
  cluster.Kill(0);
  ASSERT_TRUE(runner.WaitForLog("connected to MQTT broker", 60s, 2))
      << runner.Log() << "\n" << cluster.Log(0) << "\n" << cluster.Log(1);
  // Messages flow again through the other node.
  const size_t reconnected = sub.Messages().size();
  ASSERT_TRUE(sub.WaitForCount(reconnected + 8, 60s)) << runner.Log();
  ASSERT_EQ(runner.Stop(stopSignal()), 0) << runner.Log();

  int64_t published = runner.Published();
  ASSERT_GT(published, 8) << runner.Log();
  int duplicates = 0;
  EXPECT_TRUE(WaitUntil([&] {
    return static_cast<int64_t>(totalArrivals(firstArrivals(sub.Messages(), &duplicates))) >= published;
  }, 60s)) << runner.Log() << "\n" << cluster.Log(2);
  std::map<std::string, std::vector<std::string>> arrivals =
      firstArrivals(sub.Messages(), &duplicates);
  EXPECT_EQ(static_cast<int64_t>(totalArrivals(arrivals)), published);
  expectOrdered(arrivals);
}

// linetally with -mqtt-url: started on a free port with its own state folder.
class Linetally {
 public:
  Linetally(const TempDir& dir, const std::string& name, const std::vector<std::string>& mqtt)
      : log_(dir.Join(name + ".log")) {
    WriteExecutableOrDie(dir.Join("browser.sh"), "#!/bin/sh\nexit 0\n");
    port_ = PickFreePort();
    std::vector<std::string> argv = programCommand(
        LINETALLY_BINARY, "LINETALLY_WINDOWS_EXE",
        {"-port", std::to_string(port_), "-state-dir", programPath(dir.Join("state"))});
    argv.insert(argv.end(), mqtt.begin(), mqtt.end());
    process_ = std::make_unique<Process>(
        argv, dir.Join(name + ".out"), log_,
        EnvironmentChanges{{"BROWSER", onWine() ? "none" : dir.Join("browser.sh")}});
    // The first start of a program under wine loads the whole of wine.
    EXPECT_TRUE(
        WaitUntil([&] { return Log().find("HTTP server starting") != std::string::npos; }, 60s))
        << Log();
  }
  std::string Log() const { return ReadFileOrEmpty(log_); }
  HttpResponse Get(const std::string& target) { return Fetch(port_, "GET", target); }
  HttpResponse Post(const std::string& target, const std::string& body) {
    return Fetch(port_, "POST", target, {{"Content-Type", "application/json"}}, body);
  }
  std::optional<int> Stop() {
    process_->Signal(stopSignal());
    return process_->Wait(30s);
  }

 private:
  std::string log_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// The event lines of /api/events, oldest first.
std::vector<std::string> recordedEvents(Linetally& program) {
  std::string body = program.Get("/api/events").body;
  std::vector<std::string> events;
  std::regex pattern("\\{\"id\":[0-9]+,[^\\n]*?\\}(?=,\\{\"id\"|\\]$|\\]\\n)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    events.push_back(it->str());
  }
  return events;
}

TEST(MqttMirrorTest, LinetallyMirrorsEveryStoredEventAndKeepsThemWhileTheBrokerIsAway) {
  SKIP_WITHOUT_MOSQUITTO();
  TempDir dir;
  Simulator sim;
  ASSERT_TRUE(sim.Start("iq4", {}, 1));
  std::string sim_port = sim.address().substr(sim.address().rfind(':') + 1);

  // A broker that takes the connection and never answers: recording goes on.
  {
    BlackHole hole;
    Linetally program(dir, "away",
                      {"-mqtt-url", "tcp://127.0.0.1:" + std::to_string(hole.port()),
                       "-mqtt-topic", "lt/${device_id}/${command}"});
    HttpResponse connected = program.Post(
        "/api/device", "{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":" + sim_port + "}");
    ASSERT_EQ(connected.status, 200) << connected.body;
    // The first poll's two events are in the store while the broker has
    // still not answered the connection.
    ASSERT_TRUE(WaitUntil([&] { return recordedEvents(program).size() >= 2; }, 20s))
        << program.Get("/api/events").body << program.Log();
    EXPECT_EQ(program.Log().find("connected to MQTT broker"), std::string::npos) << program.Log();
    EXPECT_EQ(program.Stop(), 0) << program.Log();
  }

  // The broker is back: the buffered events go out first, in order, then
  // the resumed session's.
  Mosquitto broker(dir.path(), {});
  ASSERT_TRUE(broker.Start());
  Subscriber sub(dir.path(), "sub", broker.port(), "lt/#");
  Linetally program(dir, "back", {"-mqtt-url", broker.url(), "-mqtt-topic",
                                  "lt/${device_id}/${command}"});
  ASSERT_TRUE(sub.WaitForCount(5, 30s)) << program.Log();
  std::vector<std::string> recorded = recordedEvents(program);
  // The events alone: the check state and the active alarms of the resumed
  // session go out too.
  std::vector<Subscriber::Message> mirrored;
  for (Subscriber::Message& message : sub.Messages()) {
    if (!message.topic.starts_with("lt/127.0.0.1/checks") &&
        !message.topic.starts_with("lt/127.0.0.1/alarms")) {
      mirrored.push_back(std::move(message));
    }
  }
  ASSERT_GE(recorded.size(), 4u);
  ASSERT_GE(mirrored.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mirrored[i].payload, recorded[i]);
    EXPECT_EQ(mirrored[i].topic, "lt/127.0.0.1/" + jsonField(recorded[i], "command"));
    EXPECT_TRUE(mirrored[i].payload.starts_with("{\"id\":" + std::to_string(i + 1) + ","));
  }
  EXPECT_EQ(program.Stop(), 0) << program.Log();
}

TEST(MqttMirrorTest, ChecksAndTheirStateGoOutBesideTheEvents) {
  SKIP_WITHOUT_MOSQUITTO();
  TempDir dir;
  Simulator sim;
  ASSERT_TRUE(sim.Start("iq4", {}, 1));
  std::string sim_port = sim.address().substr(sim.address().rfind(':') + 1);
  Mosquitto broker(dir.path(), {});
  ASSERT_TRUE(broker.Start());
  Subscriber sub(dir.path(), "checks", broker.port(), "lt/127.0.0.1/checks/#");
  Linetally program(dir, "checks", {"-mqtt-url", broker.url(), "-mqtt-topic", "lt/${device_id}"});
  HttpResponse connected = program.Post(
      "/api/device", "{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":" + sim_port + "}");
  ASSERT_EQ(connected.status, 200) << connected.body;
  // A check is due at the start: the retained state says so.
  ASSERT_TRUE(sub.WaitForCount(1, 30s)) << program.Log();
  Subscriber::Message due = sub.Messages()[0];
  // (A broker marks a message retained only for a subscriber that comes
  // after it, as the last one below.)
  EXPECT_EQ(due.topic, "lt/127.0.0.1/checks/state");
  EXPECT_NE(due.payload.find("\"open\":true,"), std::string::npos) << due.payload;
  EXPECT_NE(due.payload.find("\"overdue\":\"amber\""), std::string::npos) << due.payload;

  HttpResponse failed = program.Post(
      "/api/checks", R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":2,"detected":false}]})");
  ASSERT_EQ(failed.status, 200) << failed.body;
  ASSERT_TRUE(sub.WaitForCount(3, 30s)) << program.Log();
  std::vector<Subscriber::Message> messages = sub.Messages();
  bool record = false, hold = false;
  for (size_t i = 1; i < messages.size(); ++i) {
    if (messages[i].topic == "lt/127.0.0.1/checks") {
      record = true;
      EXPECT_FALSE(messages[i].retained);
      EXPECT_EQ(messages[i].payload + "\n", failed.body);
    } else if (messages[i].topic == "lt/127.0.0.1/checks/state") {
      hold = messages[i].payload.find("\"hold\":\"Hold product since the session start at ") !=
                 std::string::npos &&
             messages[i].payload.find("\"overdue\":\"no\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(record);
  EXPECT_TRUE(hold) << messages.back().payload;
  EXPECT_EQ(program.Stop(), 0) << program.Log();

  // A subscriber that comes later still finds the state.
  Subscriber later(dir.path(), "later", broker.port(), "lt/127.0.0.1/checks/state");
  ASSERT_TRUE(later.WaitForCount(1, 10s));
  EXPECT_TRUE(later.Messages()[0].retained);
  EXPECT_NE(later.Messages()[0].payload.find("\"hold\":\"Hold product since"), std::string::npos);
}

// The messages on `topic` among `messages`.
std::vector<Subscriber::Message> onTopic(const std::vector<Subscriber::Message>& messages,
                                         const std::string& topic) {
  std::vector<Subscriber::Message> out;
  for (const Subscriber::Message& m : messages) {
    if (m.topic == topic) out.push_back(m);
  }
  return out;
}

// An alarm's start, acknowledgement and end go out as records (QoS 1,
// not retained) beside the events, and the device's active alarms are kept
// retained for whoever subscribes later, cleared when none is active.
TEST(MqttMirrorTest, AlarmStepsAndTheRetainedActiveAlarms) {
  SKIP_WITHOUT_MOSQUITTO();
  TempDir dir;
  Simulator sim;
  ASSERT_TRUE(sim.Start("iq4", {}, 1));
  std::string sim_port = sim.address().substr(sim.address().rfind(':') + 1);
  Mosquitto broker(dir.path(), {});
  ASSERT_TRUE(broker.Start());
  const std::string records = "lt/127.0.0.1/alarms";
  const std::string active = "lt/127.0.0.1/alarms/active";
  Subscriber sub(dir.path(), "alarms", broker.port(), records + "/#");
  Subscriber both(dir.path(), "alarms-all", broker.port(), records);
  Linetally program(dir, "alarms", {"-mqtt-url", broker.url(), "-mqtt-topic", "lt/${device_id}"});
  HttpResponse connected = program.Post(
      "/api/device", "{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":" + sim_port + "}");
  ASSERT_EQ(connected.status, 200) << connected.body;

  // A failed check raises the "check failed" alarm at once.
  HttpResponse failed = program.Post(
      "/api/checks", R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":2,"detected":false}]})");
  ASSERT_EQ(failed.status, 200) << failed.body;
  auto started = [&] {
    std::vector<Subscriber::Message> m = sub.Messages();
    return !onTopic(m, records).empty() && !onTopic(m, active).empty();
  };
  ASSERT_TRUE(WaitUntil(started, 30s)) << program.Log();
  Subscriber::Message record = onTopic(sub.Messages(), records)[0];
  EXPECT_FALSE(record.retained);
  EXPECT_TRUE(
      record.payload.starts_with(R"({"event":"started","alarm":{"id":1,"rule":"check_failed",)"))
      << record.payload;
  EXPECT_NE(record.payload.find(R"("ended":null,"session":"dev-)"), std::string::npos)
      << record.payload;
  Subscriber::Message state = onTopic(sub.Messages(), active)[0];
  EXPECT_TRUE(state.payload.starts_with(R"({"session":"dev-)")) << state.payload;
  EXPECT_NE(state.payload.find(R"("active":[{"id":1,"rule":"check_failed",)"), std::string::npos)
      << state.payload;

  // Acknowledged: a record, and the retained value says by whom.
  ASSERT_EQ(program.Post("/api/alarms/1/acknowledge", R"({"by":"Ann"})").status, 200);
  auto acknowledged = [&] {
    std::vector<Subscriber::Message> m = onTopic(sub.Messages(), active);
    return onTopic(sub.Messages(), records).size() >= 2 && !m.empty() &&
           m.back().payload.find(R"("acknowledged_by":"Ann")") != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil(acknowledged, 30s)) << program.Log();
  EXPECT_TRUE(onTopic(sub.Messages(), records)[1].payload.starts_with(
      R"({"event":"acknowledged","alarm":{"id":1,)"));
  {
    Subscriber later(dir.path(), "later", broker.port(), active);
    ASSERT_TRUE(later.WaitForCount(1, 10s));
    EXPECT_TRUE(later.Messages()[0].retained);
    EXPECT_NE(later.Messages()[0].payload.find(R"("acknowledged_by":"Ann")"), std::string::npos);
  }

  // The rule switched off ends the alarm: a record, and the retained value
  // is cleared (an empty message).
  ASSERT_EQ(
      program
          .Post("/api/alarms/rules", R"({"by":"Ann","rules":{"check_failed":{"enabled":false}}})")
          .status,
      200);
  auto ended = [&] {
    std::vector<Subscriber::Message> m = onTopic(sub.Messages(), active);
    return onTopic(sub.Messages(), records).size() >= 3 && !m.empty() && m.back().payload.empty();
  };
  ASSERT_TRUE(WaitUntil(ended, 30s)) << program.Log();
  EXPECT_TRUE(onTopic(sub.Messages(), records)[2].payload.starts_with(
      R"({"event":"ended","alarm":{"id":1,)"));
  // A subscriber to the records alone saw the three steps in order.
  ASSERT_TRUE(both.WaitForCount(3, 10s));
  std::vector<Subscriber::Message> steps = both.Messages();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_NE(steps[0].payload.find("\"started\""), std::string::npos);
  EXPECT_NE(steps[1].payload.find("\"acknowledged\""), std::string::npos);
  EXPECT_NE(steps[2].payload.find("\"ended\""), std::string::npos);
  EXPECT_EQ(program.Stop(), 0) << program.Log();

  // Nothing is retained once none is active: a new subscriber hears only
  // its own probe.
  Subscriber after(dir.path(), "after", broker.port(), active);
  EXPECT_FALSE(after.WaitForCount(1, 1s)) << after.Messages()[0].payload;
}

}  // namespace
}  // namespace linetally::testing
