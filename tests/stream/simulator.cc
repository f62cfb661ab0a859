/*
 * Runs the lomasim program with the options the stream tests need and, on Stop, reads the counters
 * it wrote to stats.json in its directory back into a map. Start must have succeeded for Stop to
 * return anything, and running_ makes any Stop after the first return an empty map.
 */
#include "tests/stream/simulator.h"

#include <simdjson.h>

#include "tests/common/files.h"

namespace linetally::testing {

bool Simulator::Start(const std::string& type, const std::vector<std::string>& extra, int count) {
  std::vector<std::string> args = {"--type",  type, "--quiet", "--count", std::to_string(count),
                                   "--stats-file", "$DIR/stats.json"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The stats-file value is passed as written; Stop later reads stats.json from lomasim_->dir().
  lomasim_.emplace(args, count);
  running_ = lomasim_->ok();
  return running_;
}

std::map<std::string, int64_t> Simulator::Stop() {
  std::map<std::string, int64_t> totals;
  if (!running_) return totals;
  // Cleared before stopping, so a repeated Stop returns early and does not touch lomasim_ again.
  running_ = false;
  if (lomasim_->Stop() != 0) return totals;
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(ReadFileOrEmpty(lomasim_->dir() + "/stats.json"));
  simdjson::ondemand::document doc;
  if (parser.iterate(json).get(doc) != simdjson::SUCCESS) return totals;
  simdjson::ondemand::object object;
  if (doc["totals"].get_object().get(object) != simdjson::SUCCESS) return totals;
  // Keys that fail to unescape and values that are not 64-bit integers are skipped, and the read
  // goes on with the next field.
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
