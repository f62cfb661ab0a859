// eventgen writes a realistic event file, the way the collector records a
// device session: IQ4 polls ("general" and "contaminants") or CW3 polls (the
// five commands), with an occasional failed poll as an error event, ids
// ascending from 1 and timestamps 10 s apart in UTC with nanoseconds.
//
//   eventgen --size 1G --out events.jsonl [--device iq4|cw3] [--seed N]
//   eventgen --events 9000 --out events.jsonl [--start UNIX_SECONDS]
//
// Used to make large files for the benchmarks and to try the dashboard's
// history and downloads on long sessions.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/integer.h"
#include "internal/base/platform.h"
#include "internal/base/time.h"
#include "internal/storage/event.h"

namespace {

using linetally::IntegerError;
using linetally::ParseInteger;
using linetally::Time;
using linetally::storage::AppendEventJSON;
using linetally::storage::Event;
using linetally::storage::EventData;

// Every successful and failed event names this address, and the two error texts in errorEvent
// repeat it literally instead of reading this constant.
constexpr const char* kDeviceIP = "192.168.1.50";
// 2026-06-24T08:00:00Z: the session's first poll unless --start says.
constexpr int64_t kStartSeconds = 1782288000;

// Parsed command line; max_bytes and max_events are alternative limits where zero means unset, and
// parseArgs accepts only when exactly one of them is nonzero.
struct Options {
  std::string out;
  std::string device = "iq4";
  uint64_t max_bytes = 0;
  uint64_t max_events = 0;
  // Seeds the generator's mt19937_64, so the same seed and options replay the same sequence of
  // random values.
  uint64_t seed = 1;
  int64_t start_seconds = kStartSeconds;  // Unix seconds of the first poll
};

void usage() {
  std::fprintf(stderr,
               "usage: eventgen (--size N[K|M|G] | --events N) --out FILE [--device iq4|cw3] "
               "[--seed N] [--start UNIX_SECONDS]\n");
}

// Reads a decimal count with an optional binary suffix K, M or G in either case: "2K" becomes 2 ×
// 1024 = 2048 and "3m" becomes 3 × 1048576.
std::optional<uint64_t> parseSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t scale = 1;
  switch (text.back()) {
    case 'K': case 'k': scale = 1ULL << 10; break;
    case 'M': case 'm': scale = 1ULL << 20; break;
    case 'G': case 'g': scale = 1ULL << 30; break;
    default: break;
  }
  if (scale != 1) text.remove_suffix(1);
  // A bare suffix such as "G" leaves nothing to parse and is rejected.
  if (text.empty()) return std::nullopt;
  std::expected<uint64_t, IntegerError> value = ParseInteger<uint64_t>(text);
  // Comparing against UINT64_MAX divided by the scale catches overflow before multiplying; with G,
  // any value above UINT64_MAX / 2^30 would wrap, so it is refused.
  if (!value || *value > UINT64_MAX / scale) return std::nullopt;
  return *value * scale;
}

// Every flag takes exactly one value, consumed by advancing i past it. A flag in last place with
// no value, or an unknown flag, fails the whole parse, and a repeated flag keeps its last value.
std::optional<Options> parseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (arg == "--out") {
      options.out = value;
    } else if (arg == "--device") {
      if (value != "iq4" && value != "cw3") return std::nullopt;
      options.device = value;
    } else if (arg == "--size") {
      auto size = parseSize(value);
      if (!size) return std::nullopt;
      options.max_bytes = *size;
    } else if (arg == "--events") {
      auto count = parseSize(value);
      if (!count) return std::nullopt;
      options.max_events = *count;
    } else if (arg == "--seed") {
      auto seed = parseSize(value);
      if (!seed) return std::nullopt;
      options.seed = *seed;
    } else if (arg == "--start") {
      auto start = ParseInteger<int64_t>(value);
      if (!start || *start < 0) return std::nullopt;
      options.start_seconds = *start;
    } else {
      return std::nullopt;
    }
  }
  // Requires an output path and exactly one limit; giving both, neither, or a limit of 0, which
  // looks the same as unset, all fail.
  if (options.out.empty() || (options.max_bytes == 0) == (options.max_events == 0)) {
    return std::nullopt;
  }
  return options;
}

std::string num(int64_t v) { return std::to_string(v); }

// Formats with the given number of decimals, e.g. fixed(401.236, 2) gives "401.24".
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", digits, v);
  return buf;
}

// Date and time texts as the devices print them.
std::string slashDate(int64_t seconds) {
  // tm_mon counts from 0 and tm_year from 1900, hence the adjustments; the default start gives
  // "24/06/2026".
  const std::tm tm = linetally::platform::UtcTime(seconds);
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%02d/%02d/%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

// UTC hours, minutes and seconds, zero padded, e.g. "08:00:00".
std::string clockTime(int64_t seconds) {
  const std::tm tm = linetally::platform::UtcTime(seconds);
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Builds each poll's events from one mt19937_64 stream and a running accepted-pack counter.
// Because every field draws from that stream in a fixed order, reordering, adding or removing a
// draw changes all later values for a given seed. The Options reference must outlive the
// Generator.
class Generator {
 public:
  Generator(const Options& options) : options_(options), rng_(options.seed) {}

  // Appends the events of poll number `poll` (0-based) to `events`.
  void Poll(int64_t poll, std::vector<Event>* events) {
    // Polls are 10 s apart: poll 3 with the default start falls 30 s after it.
    const int64_t seconds = options_.start_seconds + 10 * poll;
    // One poll in fifty fails as a whole.
    if (uniform(0, 49) == 0) {
      // A failed poll yields a single error event and leaves accepted_ unchanged.
      events->push_back(errorEvent(stamp(seconds, 0)));
      return;
    }
    if (options_.device == "iq4") {
      // The counter grows by 20 to 40 packs per successful poll and feeds the accept and reject
      // counts of the events below.
      accepted_ += uniform(20, 40);
      events->push_back(iq4General(stamp(seconds, 0), seconds));
      events->push_back(iq4Contaminants(stamp(seconds, 1)));
    } else {
      accepted_ += uniform(20, 40);
      // The five CW3 commands get stamp indexes 0 to 4, so their nanosecond slots follow command
      // order.
      events->push_back(cw3Machine(stamp(seconds, 0), seconds));
      events->push_back(cw3ProductSettings(stamp(seconds, 1)));
      events->push_back(cw3CurrentStats(stamp(seconds, 2), seconds));
      events->push_back(cw3PackWeights(stamp(seconds, 3)));
      events->push_back(cw3LastBatch(stamp(seconds, 4), seconds));
    }
  }

 private:
  int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  // The poll's time plus a few milliseconds per command, with nanoseconds.
  Time stamp(int64_t seconds, int command) {
    // Each command owns a 40 ms slot and draws from 1 ms to just under 40 ms inside it. Command 1
    // therefore lands in 41 to 80 ms and command 4 reaches at most 199,999,999 ns, below one
    // second. The slots never overlap, so timestamps within a poll strictly increase.
    Time t;
    t.seconds = seconds;
    t.nanos = static_cast<int32_t>(command * 40'000'000 + uniform(1'000'000, 39'999'999));
    return t;
  }

  // Common header for a successful command event; the callers fill Data.
  Event base(Time t, const char* command) {
    Event e;
    e.Timestamp = t;
    e.DeviceIP = kDeviceIP;
    e.Command = command;
    e.Success = true;
    return e;
  }

  // Failure event for a whole poll: Success is false, Data stays empty, and one of the two error
  // texts is chosen with even odds.
  Event errorEvent(Time t) {
    Event e;
    e.Timestamp = t;
    e.DeviceIP = kDeviceIP;
    e.Command = "error";
    e.Success = false;
    if (uniform(0, 1) == 0) {
      e.Error =
          "[connection_timeout] failed to connect after 2 attempts: dial tcp 192.168.1.50:10010: "
          "i/o timeout";
    } else {
      e.Error =
          "[connection_refused] failed to connect after 2 attempts: dial tcp 192.168.1.50:10010: "
          "connect: connection refused";
    }
    return e;
  }

  Event iq4General(Time t, int64_t seconds) {
    Event e = base(t, "general");
    auto& d = e.Data;
    d["head_type"] = "IQ4";
    d["machine_id"] = "MD-LINE3";
    // FAULT in about one poll of ten, otherwise RUN.
    d["machine_status"] = uniform(0, 9) == 0 ? "FAULT" : "RUN";
    d["machine_datetime"] = slashDate(seconds) + " " + clockTime(seconds);
    d["head_software"] = "4.12.3";
    d["gui_software"] = "2.8.1";
    d["protocol_version"] = "1.6";
    d["report_options"] = "7";
    d["speed_mode"] = "1";
    d["pec_enabled"] = "1";
    d["pvs_system"] = "0";
    d["pvs_product"] = "0";
    d["tracker_system"] = "1";
    d["tracker_product"] = "1";
    d["product_number"] = "12";
    d["product_name"] = "CHEDDAR 400G";
    d["threshold"] = num(uniform(140, 160));
    d["compensation"] = num(uniform(-20, 20));
    d["phase_angle"] = num(uniform(80, 100));
    d["head_drive"] = "3";
    d["head_p_gain"] = num(uniform(10, 30));
    d["head_q_gain"] = num(uniform(10, 30));
    d["head_rf_gain"] = "5";
    d["frequency"] = "300kHz";
    d["working_mode"] = "0";
    d["reject_delay"] = "250";
    d["reject_dwell"] = "120";
    d["dwell_units"] = "0";
    d["heartbeat"] = num(seconds % 1000);
    // Adding 100000 to a remainder below 900000 keeps the trace code at six digits, from T100000
    // to T999999.
    d["trace_code"] = "T" + num(100000 + seconds % 900000);
    d["accept_count"] = num(accepted_);
    // Rejects track accepts at one per 97, e.g. 970 accepted gives 10 rejected.
    d["reject_count"] = num(accepted_ / 97);
    d["max_resultant_all"] = num(uniform(300, 900));
    d["avg_resultant_all"] = num(uniform(20, 60));
    d["avg_resultant_good"] = num(uniform(15, 40));
    d["current_resultant"] = num(uniform(0, 80));
    return e;
  }

  Event iq4Contaminants(Time t) {
    Event e = base(t, "contaminants");
    // Between 3 and 6 contaminant entries keyed "0", "1" and so on, each a count from 0 to 25.
    const int n = static_cast<int>(uniform(3, 6));
    for (int i = 0; i < n; ++i) e.Data[num(i)] = num(uniform(0, 25));
    return e;
  }

  // CW3 identity with fixed texts; only the date and time follow the poll.
  Event cw3Machine(Time t, int64_t seconds) {
    Event e = base(t, "machine");
    auto& d = e.Data;
    d["machine_type"] = "CW3";
    d["identity"] = "CW-LINE3";
    d["date"] = slashDate(seconds);
    d["time"] = clockTime(seconds);
    d["lane"] = "1";
    d["machine_status"] = "1";
    d["cw_sw_version"] = "3.4.2";
    d["iq_sw_version"] = "4.12.3";
    d["protocol_version"] = "2.1";
    d["t1t2_limit"] = "2.5";
    d["currency"] = "826";
    return e;
  }

  // Fixed product settings, identical in every poll; no random draws.
  Event cw3ProductSettings(Time t) {
    Event e = base(t, "product_settings");
    auto& d = e.Data;
    d["product_number"] = "7";
    d["product_name"] = "MATURE CHEDDAR 400G";
    d["batch_code"] = "B2026-0624";
    d["weight_mode"] = "0";
    d["inspection_mode"] = "AVERAGE";
    d["tare"] = "12.0";
    d["tu2"] = "382.0";
    d["low_reject"] = "391.0";
    d["tu1"] = "391.0";
    d["nominal"] = "400.0";
    d["high_reject_enabled"] = "true";
    d["high_reject"] = "430.0";
    d["servo_enabled"] = "false";
    d["cost_per_kg"] = "8.40";
    d["servo_offset"] = "0.0";
    d["pack_rate"] = "120";
    return e;
  }

  // The per-band pack counts and weights shared by current_stats and last_batch.
  void cw3Weights(EventData* d) {
    // Six bands, each with a pack count from 0 to 400 and a weight equal to that count times a
    // per-pack mass drawn between 398 and 404, to one decimal: 10 packs at 400.5 give "4005.0".
    static const char* const k_bands[] = {"under_t2",      "low_reject",      "under_t1",
                                          "nominal_to_t1", "nominal_to_high", "above_high"};
    for (const char* band : k_bands) {
      const int64_t packs = uniform(0, 400);
      (*d)[std::string("packs_") + band] = num(packs);
      (*d)[std::string("weight_") + band] = fixed(static_cast<double>(packs) * real(398, 404), 1);
    }
    (*d)["amc_count"] = num(uniform(0, 5));
  }

  Event cw3CurrentStats(Time t, int64_t seconds) {
    Event e = base(t, "current_stats");
    auto& d = e.Data;
    d["batch_number"] = "311";
    d["start_time"] = "06:00:00";
    d["start_date"] = slashDate(seconds);
    d["mean_weight"] = fixed(real(399, 403), 2);
    d["std_dev"] = fixed(real(0.8, 2.2), 2);
    d["packs_accepted"] = num(accepted_);
    d["weight_accepted"] = fixed(static_cast<double>(accepted_) * 401.2, 1);
    // Rejects here run at one per 120 accepted packs, each weighted 380.5: 2400 accepted gives 20
    // rejected and "7610.0".
    d["packs_rejected_total"] = num(accepted_ / 120);
    d["weight_rejected_total"] = fixed(static_cast<double>(accepted_ / 120) * 380.5, 1);
    cw3Weights(&d);
    d["packs_accepted_under_t1"] = num(uniform(0, 10));
    d["weight_accepted_under_t1"] = fixed(real(0, 4000), 1);
    d["t1t2_percent"] = fixed(real(0, 2.5), 2);
    d["amc_weight"] = fixed(real(0, 2000), 1);
    d["misweigh_rejects"] = num(uniform(0, 30));
    d["metal_count"] = num(uniform(0, 3));
    d["giveaway_percent"] = fixed(real(0.1, 0.9), 2);
    d["giveaway_cost"] = fixed(real(1, 50), 2);
    d["giveaway_weight"] = fixed(real(100, 5000), 1);
    return e;
  }

  Event cw3PackWeights(Time t) {
    Event e = base(t, "pack_weights");
    // Ten pack weights keyed "0" to "9", each between 395 and 410 with one decimal.
    for (int i = 0; i < 10; ++i) e.Data[num(i)] = fixed(real(395, 410), 1);
    return e;
  }

  // Describes the previous batch with fixed figures; only its dates and the band fields from
  // cw3Weights change between polls.
  Event cw3LastBatch(Time t, int64_t seconds) {
    Event e = base(t, "last_batch");
    auto& d = e.Data;
    d["batch_number"] = "310";
    d["product_number"] = "7";
    d["product_name"] = "MATURE CHEDDAR 400G";
    d["batch_code"] = "B2026-0623";
    d["weighing_mode"] = "0";
    d["batch_start_time"] = "22:00:00";
    // The batch started the day before the poll, so its start date is taken 86400 s earlier.
    d["batch_start_date"] = slashDate(seconds - 86400);
    d["batch_end_time"] = "05:59:58";
    d["batch_end_date"] = slashDate(seconds);
    d["tare"] = "12.0";
    d["tu2"] = "382.0";
    d["low_reject"] = "391.0";
    d["tu1"] = "391.0";
    d["nominal"] = "400.0";
    d["high_reject_enabled"] = "true";
    d["high_reject"] = "430.0";
    d["mean_weight"] = "401.37";
    d["std_dev"] = "1.42";
    d["giveaway_percent"] = "0.34";
    d["t1t2_percent"] = "0.00";
    d["total_accept_count"] = "28412";
    d["total_accept_weight"] = "11403720.4";
    d["total_reject_count"] = "231";
    d["total_reject_weight"] = "87911.3";
    cw3Weights(&d);
    d["packs_accepted_under_t1"] = "3";
    d["weight_accepted_under_t1"] = "1170.2";
    d["amc_weight"] = "0.0";
    d["misweigh_rejects"] = "12";
    d["metal_count"] = "1";
    d["giveaway_cost"] = "38.11";
    d["giveaway_weight"] = "38640.0";
    d["tne"] = "0";
    d["avg_resultant_good"] = "21";
    return e;
  }

  // Borrowed, not owned; main's Options lives for the whole run.
  const Options& options_;
  std::mt19937_64 rng_;
  // Running total of accepted packs across successful polls, starting at zero.
  int64_t accepted_ = 0;
};

}  // namespace

// Exit status 2 means bad arguments and 1 means a file error; all messages go to stderr.
int main(int argc, char** argv) {
  const std::optional<Options> options = parseArgs(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  linetally::Result<linetally::platform::File> file =
      linetally::platform::File::Create(options->out, 0600);
  if (!file) {
    std::fprintf(stderr, "eventgen: %s\n", file.error().message().c_str());
    return 1;
  }
  Generator generator(*options);
  std::string buffer;
  // Output gathers in a buffer of about 1 MiB and is written in chunks rather than per event.
  buffer.reserve(1 << 20);
  std::vector<Event> events;
  uint64_t bytes = 0;
  // Count of events committed to the buffer; the ids in the file run 1, 2, 3 with no gaps because
  // an id is used only once its line is kept.
  int64_t id = 0;
  bool done = false;
  // The loop ends only through done, so it may stop partway through a poll's events.
  for (int64_t poll = 0; !done; ++poll) {
    events.clear();
    generator.Poll(poll, &events);
    for (const Event& event : events) {
      const size_t before = buffer.size();
      AppendEventJSON(&buffer, event, id + 1);
      buffer.push_back('\n');
      const size_t line = buffer.size() - before;
      // A line that would push the total past --size is cut back off the buffer, so the file never
      // exceeds the limit; if even the first line is too long, the file ends up empty.
      if (options->max_bytes != 0 && bytes + line > options->max_bytes) {
        buffer.resize(before);
        done = true;
        break;
      }
      ++id;
      bytes += line;
      // With --events, stops as soon as that many lines are committed: --events 3 on IQ4 keeps
      // both events of poll 0 and the first of poll 1, unless a poll fails.
      if (options->max_events != 0 && static_cast<uint64_t>(id) >= options->max_events) {
        done = true;
        break;
      }
    }
    // Flushes once the buffer reaches 1 MiB, and always on the last pass so the short tail is
    // written too.
    if (buffer.size() >= (1 << 20) || done) {
      if (linetally::Status written = file->Write(buffer); !written) {
        std::fprintf(stderr, "eventgen: %s\n", written.error().message().c_str());
        return 1;
      }
      buffer.clear();
    }
  }
  // Close can fail and is checked just like each Write, with the same exit status.
  if (linetally::Status closed = file->Close(); !closed) {
    std::fprintf(stderr, "eventgen: %s\n", closed.error().message().c_str());
    return 1;
  }
  // bytes counts only committed lines, newlines included, so it matches what was written.
  std::fprintf(stderr, "eventgen: wrote %lld events, %llu bytes to %s\n",
               static_cast<long long>(id),
               static_cast<unsigned long long>(bytes), options->out.c_str());
  return 0;
}
