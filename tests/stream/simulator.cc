#include "tests/stream/simulator.h"

#include <signal.h>

#include <simdjson.h>

namespace linetally::testing {

bool Simulator::Start(const std::string& type, const std::vector<std::string>& extra,
                      int count) {
  stats_path_ = dir_.File("stats.json");
  log_path_ = dir_.File("lomasim.log");
  std::vector<std::string> argv = {LOMASIM_BINARY, "--type", type, "--listen", "127.0.0.1:0",
                                   "--quiet",      "--count", std::to_string(count),
                                   "--stats-file", stats_path_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!process_.Start(argv, log_path_)) return false;
  running_ = true;
  const std::string prefix = "listening " + type + " ";
  while (static_cast<int>(addresses_.size()) < count) {
    std::optional<std::string> line = process_.ReadLine(std::chrono::seconds(10));
    if (!line) return false;
    if (line->rfind(prefix, 0) == 0) addresses_.push_back(line->substr(prefix.size()));
  }
  return true;
}

std::map<std::string, int64_t> Simulator::Stop() {
  std::map<std::string, int64_t> totals;
  if (!running_) return totals;
  running_ = false;
  process_.Signal(SIGTERM);
  if (process_.Wait(std::chrono::seconds(10)) != 0) return totals;
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(ReadWholeFile(stats_path_));
  simdjson::ondemand::document doc;
  if (parser.iterate(json).get(doc) != simdjson::SUCCESS) return totals;
  simdjson::ondemand::object object;
  if (doc["totals"].get_object().get(object) != simdjson::SUCCESS) return totals;
  for (auto field : object) {
    std::string_view key;
    int64_t value = 0;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) continue;
    if (field.value().get_int64().get(value) != simdjson::SUCCESS) continue;
    totals[std::string(key)] = value;
  }
  return totals;
}

}  // namespace linetally::testing
