// linetally-stream end to end: the real runner polling the real simulator.

#include <signal.h>

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <string>

#include "tests/stream/child_process.h"
#include "tests/stream/simulator.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunnerTest, PrintsOneJsonLinePerCycleAndStopsCleanly) {
  Simulator sim;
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
  WriteWholeFile(dir.File("pipeline.yaml"), config);

  ChildProcess runner;
  ASSERT_TRUE(runner.Start({RUNNER_BINARY, "-c", dir.File("pipeline.yaml")}, dir.File("err.log")));
  std::map<std::string, int> per_device;
  simdjson::dom::parser parser;
  for (int i = 0; i < 6; ++i) {
    std::optional<std::string> line = runner.ReadLine(10s);
    ASSERT_TRUE(line.has_value()) << ReadWholeFile(dir.File("err.log"));
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(*line).get(doc), simdjson::SUCCESS) << *line;
    EXPECT_EQ(doc["success"].get_bool().value_unsafe(), true) << *line;
    EXPECT_EQ(std::string(doc["protocol"].get_string().value_unsafe()), "lomadata");
    ++per_device[std::string(doc["device_id"].get_string().value_unsafe())];
  }
  // Both devices are polled side by side.
  EXPECT_GE(per_device["line-2-checkweigher"], 2);
  EXPECT_GE(per_device["line-3-checkweigher"], 2);

  runner.Signal(SIGTERM);
  EXPECT_EQ(runner.Wait(15s), 0) << ReadWholeFile(dir.File("err.log"));
  std::string log = ReadWholeFile(dir.File("err.log"));
  EXPECT_NE(log.find("Stopping LomaData poller for device line-2-checkweigher"), std::string::npos)
      << log;
  std::map<std::string, int64_t> stats = sim.Stop();
  EXPECT_EQ(stats["checksum_errors"], 0);
}

TEST(RunnerTest, ConfigurationFaultsExitWithStatusOneNamingTheField) {
  Simulator sim;
  ASSERT_TRUE(sim.Start("iq4", {}));
  TempDir dir;
  struct Case {
    std::string yaml;
    std::string error;
  };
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
           "output:\n  file: {path: " + dir.File("missing/dir/out.jsonl") + "}\n",
       "output.file.path: open output file: open " + dir.File("missing/dir/out.jsonl") +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    WriteWholeFile(dir.File("bad.yaml"), c.yaml);
    ChildProcess runner;
    ASSERT_TRUE(runner.Start({RUNNER_BINARY, "-c", dir.File("bad.yaml")}, dir.File("err.log")));
    EXPECT_EQ(runner.Wait(10s), 1);
    std::string err = ReadWholeFile(dir.File("err.log"));
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  // No device was contacted.
  std::map<std::string, int64_t> stats = sim.Stop();
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats["connections"], 0);
}

TEST(RunnerTest, ListAndSchemaDescribeTheInputs) {
  TempDir dir;
  ChildProcess list;
  ASSERT_TRUE(list.Start({RUNNER_BINARY, "list"}, dir.File("err.log")));
  std::optional<std::string> line = list.ReadLine(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "lomadata  Polls LOMA devices via LomaData TCP protocol.");
  EXPECT_EQ(list.Wait(10s), 0);

  ChildProcess schema;
  ASSERT_TRUE(schema.Start({RUNNER_BINARY, "schema", "lomadata"}, dir.File("err.log")));
  std::string text;
  while (std::optional<std::string> next = schema.ReadLine(10s)) text += *next + "\n";
  EXPECT_EQ(schema.Wait(10s), 0);
  EXPECT_NE(text.find("interval (duration, default \"10s\")\n"
                      "    Polling interval between device queries.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    response_prefix (string, required)\n"), std::string::npos) << text;

  ChildProcess unknown;
  ASSERT_TRUE(unknown.Start({RUNNER_BINARY, "schema", "kafka"}, dir.File("err.log")));
  EXPECT_EQ(unknown.Wait(10s), 1);
}

}  // namespace
}  // namespace linetally::testing
