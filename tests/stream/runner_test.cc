// linetally-stream end to end: the real runner polling the real simulator.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/stream/simulator.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunnerTest, PrintsOneJsonLinePerCycleAndStopsCleanly) {
  Simulator sim;
  // Two simulated cw3 devices with --checksum; addresses()[0] and [1] feed the two inputs in the
  // configuration below.
  ASSERT_TRUE(sim.Start("cw3", {"--checksum"}, 2));
  TempDir dir;
  std::string config =
      "inputs:\n"
      "  - lomadata:\n"
      "      address: " + sim.addresses()[0] + "\n"
      "      device_id: line-2-checkweigher\n"
      "      interval: 300ms\n"
      "      checksum: true\n"
      "      commands:\n"
      "        - { name: machine, command: \"Machine?\", response_prefix: \"machine=\" }\n"
      "        - { name: current_stats, command: \"CurrentStats?\", response_prefix: \"currentstats=\" }\n"
      "  - lomadata:\n"
      "      address: " + sim.addresses()[1] + "\n"
      "      device_id: line-3-checkweigher\n"
      "      interval: 300ms\n"
      "      checksum: true\n"
      "      commands:\n"
      "        - { name: machine, command: \"Machine?\", response_prefix: \"machine=\" }\n";
  WriteFileOrDie(dir.Join("pipeline.yaml"), config);

  // RUNNER_BINARY is a macro giving the runner's path. stdout goes to out.log and stderr to
  // err.log, and err.log is printed when a later step fails.
  Process runner({RUNNER_BINARY, "-c", dir.Join("pipeline.yaml")}, dir.Join("out.log"), dir.Join("err.log"));
  ASSERT_TRUE(runner.started());
  std::map<std::string, int> per_device;
  simdjson::dom::parser parser;
  // At a 300 ms interval for each device, six lines should arrive well within the 10 s allowed for
  // each one. Each line must parse as JSON, report success and lomadata, and is counted under its
  // device_id.
  for (int i = 0; i < 6; ++i) {
    std::optional<std::string> line = runner.ReadLine(10s);
    ASSERT_TRUE(line.has_value()) << ReadFileOrEmpty(dir.Join("err.log"));
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(*line).get(doc), simdjson::SUCCESS) << *line;
    EXPECT_EQ(doc["success"].get_bool().value_unsafe(), true) << *line;
    EXPECT_EQ(std::string(doc["protocol"].get_string().value_unsafe()), "lomadata");
    ++per_device[std::string(doc["device_id"].get_string().value_unsafe())];
  }
  // Both devices are polled side by side.
  EXPECT_GE(per_device["line-2-checkweigher"], 2);
  EXPECT_GE(per_device["line-3-checkweigher"], 2);

  // After the terminate signal, exit status 0 and the stopping line in stderr show the runner shut
  // its pollers down before exiting.
  runner.Signal(platform::Signals().terminate);
  EXPECT_EQ(runner.Wait(15s), 0) << ReadFileOrEmpty(dir.Join("err.log"));
  std::string log = ReadFileOrEmpty(dir.Join("err.log"));
  EXPECT_NE(log.find("Stopping LomaData poller for device line-2-checkweigher"), std::string::npos)
      << log;
  // The simulator is stopped after the runner, so its totals cover the whole run. Zero
  // checksum_errors means it rejected none of the runner's checksummed commands.
  std::map<std::string, int64_t> stats = sim.Stop();
  EXPECT_EQ(stats["checksum_errors"], 0);
}

TEST(RunnerTest, ConfigurationFaultsExitWithStatusOneNamingTheField) {
  Simulator sim;
  // One iq4 device, which every bad configuration points at, so its counters can later show that
  // no case connected.
  ASSERT_TRUE(sim.Start("iq4", {}));
  TempDir dir;
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The cases are a command without response_prefix, checksum switched on for an IQ4 device, and
  // an output file in a directory that does not exist. Each error text starts with the path of the
  // field at fault.
  const Case cases[] = {
      {"input:\n  lomadata:\n    address: " + sim.address() +
           "\n    device_id: d\n    commands:\n      - {name: general, command: 10C}\n",
       "input.lomadata.commands[0].response_prefix: field is required"},
      {"input:\n  lomadata:\n    address: " + sim.address() +
           "\n    device_id: d\n    checksum: true\n    commands:\n"
           "      - {name: general, command: 10C, response_prefix: 30C}\n",
       "input.lomadata: checksum must not be enabled for IQ4 devices"},
      {"input:\n  lomadata:\n    address: " + sim.address() +
           "\n    device_id: d\n    commands:\n"
           "      - {name: general, command: 10C, response_prefix: 30C}\n"
           "output:\n  file: {path: " + dir.Join("missing/dir/out.jsonl") + "}\n",
       "output.file.path: open output file: open " + dir.Join("missing/dir/out.jsonl") +
           ": no such file or directory"},
  };
  // Files that would take the memory: an alias bomb (9^9 values from a few
  // hundred bytes) and a file larger than any configuration.
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x]\n";
  // Each line from b to i is a list of nine aliases to the line before it, so a holds 9 values, b
  // 81, and i 9^9 = 387420489. The loop runs name over b..i while previous trails one letter
  // behind.
  for (char name = 'b', previous = 'a'; name <= 'i'; previous = name++) {
    bomb += std::string(1, name) + ": &" + name + " [*" + previous + ",*" + previous + ",*" +
            previous + ",*" + previous + ",*" + previous + ",*" + previous + ",*" + previous +
            ",*" + previous + ",*" + previous + "]\n";
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(
      {bomb, "yaml: the configuration expands to more than 100000 values (aliases included)"});
  // 3 << 20 is 3145728 bytes of comment, three times the 1048576-byte limit named in the error.
  all.push_back({"# " + std::string(3 << 20, 'x') + "\n",
                 "yaml: the configuration is larger than 1048576 bytes"});
  for (const Case& c : all) {
    WriteFileOrDie(dir.Join("bad.yaml"), c.yaml);
    Process runner({RUNNER_BINARY, "-c", dir.Join("bad.yaml")}, dir.Join("out.log"), dir.Join("err.log"));
    ASSERT_TRUE(runner.started());
    // Every bad configuration must end the runner with status 1, and stderr must contain that
    // case's text.
    EXPECT_EQ(runner.Wait(10s), 1);
    std::string err = ReadFileOrEmpty(dir.Join("err.log"));
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  // No device was contacted.
  std::map<std::string, int64_t> stats = sim.Stop();
  // Stop returns an empty map when the simulator did not end cleanly, and std::map::operator[]
  // gives 0 for a missing key. This guard keeps the zero-connections check from passing on an
  // empty map.
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats["connections"], 0);
}

TEST(RunnerTest, ListAndSchemaDescribeTheInputs) {
  TempDir dir;
  Process list({RUNNER_BINARY, "list"}, dir.Join("list.out"), dir.Join("err.log"));
  ASSERT_TRUE(list.started());
  std::optional<std::string> line = list.ReadLine(10s);
  ASSERT_TRUE(line.has_value());
  // The first line of list is the lomadata input, matched whole; the second, the MQTT output, is
  // matched only by its start.
  EXPECT_EQ(*line, "input   lomadata  Polls LOMA devices via LomaData TCP protocol.");
  line = list.ReadLine(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with("output  mqtt      Publishes messages to an MQTT broker")) << *line;
  EXPECT_EQ(list.Wait(10s), 0);

  Process schema({RUNNER_BINARY, "schema", "lomadata"}, dir.Join("schema.out"), dir.Join("err.log"));
  ASSERT_TRUE(schema.started());
  std::string text;
  while (std::optional<std::string> next = schema.ReadLine(10s)) text += *next + "\n";
  EXPECT_EQ(schema.Wait(10s), 0);
  EXPECT_NE(text.find("interval (duration, default \"10s\")\n"
                      "    Polling interval between device queries.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    response_prefix (string, required)\n"), std::string::npos) << text;

  // A name that no component has makes schema exit with status 1.
  Process unknown({RUNNER_BINARY, "schema", "kafka"}, dir.Join("unknown.out"), dir.Join("err.log"));
  ASSERT_TRUE(unknown.started());
  EXPECT_EQ(unknown.Wait(10s), 1);
}

}  // namespace
}  // namespace linetally::testing
