// storage_bench measures the event store's fast paths, one measurement per
// process so that the peak resident memory belongs to that measurement alone:
//
//   storage_bench count FILE          CountJSONLLines throughput
//   storage_bench load FILE LIMIT     LoadJSONL throughput with a limit
//   storage_bench seed FILE           Rotate (seeding) throughput
//   storage_bench append N            Append rate with one subscriber attached
//   storage_bench append-poll N K     the same through AppendPoll, K events per
//                                     poll: one flush to the disk per K events
//                                     (the file is made under $TMPDIR)
//   storage_bench ring                resident memory of a full ring of IQ4
//                                     "general" events
//
// Each prints one line of key=value results. bench/storage/run.sh runs them
// all against a 1 GiB file made by eventgen.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/platform.h"
#include "internal/storage/event_file.h"
#include "internal/storage/store.h"
#include "tests/common/platform_testing.h"

namespace {

using linetally::Status;
using linetally::storage::Event;
using linetally::storage::EventQueue;
using linetally::storage::Store;
using linetally::storage::StoredEventPtr;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so wall-clock adjustments during a run cannot distort the measured
// seconds.
double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// This is the peak for the whole process. Because each run performs one measurement, the peak
// belongs to that measurement.
long peakRssKiB() { return static_cast<long>(linetally::platform::ProcessMemory().peak_kib); }

// The current resident size; ring() subtracts a reading taken before the store exists from one
// taken after it is full.
long currentRssKiB() {
  return static_cast<long>(linetally::platform::ProcessMemory().resident_kib);
}

// Exits the process on a stat failure instead of returning. The size in MiB is the numerator of
// every MB/s figure, so a 1 GiB file gives 1024.
double fileMiB(const char* path) {
  linetally::Result<linetally::platform::FileInfo> info = linetally::platform::Stat(path);
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().message().c_str());
    std::exit(1);
  }
  return static_cast<double>(info->size) / (1024.0 * 1024.0);
}

// An IQ4 "general" event as the collector records it.
Event iq4General(int64_t n) {
  // Builds one event with 36 data fields. Every field first receives n modulo 1000 as text, so
  // n=1234 gives "234", and two fields are then overwritten with fixed text.
  Event e;
  e.Timestamp = linetally::Time::Now();
  e.DeviceIP = "192.168.1.50";
  e.Command = "general";
  e.Success = true;
  static const char* const k_names[] = {
      "head_type",         "machine_id",        "machine_status",     "machine_datetime",
      "head_software",     "gui_software",      "protocol_version",   "report_options",
      "speed_mode",        "pec_enabled",       "pvs_system",         "pvs_product",
      "tracker_system",    "tracker_product",   "product_number",     "product_name",
      "threshold",         "compensation",      "phase_angle",        "head_drive",
      "head_p_gain",       "head_q_gain",       "head_rf_gain",       "frequency",
      "working_mode",      "reject_delay",      "reject_dwell",       "dwell_units",
      "heartbeat",         "trace_code",        "accept_count",       "reject_count",
      "max_resultant_all", "avg_resultant_all", "avg_resultant_good", "current_resultant"};
  for (const char* name : k_names) e.Data[name] = std::to_string(n % 1000);
  e.Data["machine_datetime"] = "24/06/2026 08:00:10";
  e.Data["product_name"] = "CHEDDAR 400G";
  return e;
}

// The timer covers only CountJSONLLines; the stat call made by fileMiB runs before the start time
// is taken.
int count(const char* path) {
  const double mib = fileMiB(path);
  const auto start = Clock::now();
  auto count = linetally::storage::CountJSONLLines(path);
  const double secs = seconds(start);
  if (!count) {
    std::fprintf(stderr, "count: %s\n", count.error().message().c_str());
    return 1;
  }
  std::printf("op=count events=%lld seconds=%.3f MB/s=%.0f peak_rss_MiB=%.1f\n",
              static_cast<long long>(*count), secs, mib / secs, peakRssKiB() / 1024.0);
  return 0;
}

// `limit` comes from atoi, so non-numeric text arrives as 0. The reported last_id is 0 when no
// event was loaded.
int load(const char* path, int limit) {
  const double mib = fileMiB(path);
  const auto start = Clock::now();
  auto events = linetally::storage::LoadJSONL(path, limit);
  const double secs = seconds(start);
  if (!events) {
    std::fprintf(stderr, "load: %s\n", events.error().message().c_str());
    return 1;
  }
  std::printf("op=load limit=%d events=%zu last_id=%lld seconds=%.3f MB/s=%.0f peak_rss_MiB=%.1f\n",
              limit, events->size(),
              events->empty() ? 0LL : static_cast<long long>(events->back().ID), secs, mib / secs,
              peakRssKiB() / 1024.0);
  return 0;
}

// Seeds a fresh store from an existing file through Rotate and times only that call. The result of
// Close is ignored because the figures are already printed.
int seed(const char* path) {
  const double mib = fileMiB(path);
  auto store = Store::New();
  const auto start = Clock::now();
  auto rotated = store->Rotate(path);
  const double secs = seconds(start);
  if (!rotated) {
    std::fprintf(stderr, "seed: %s\n", rotated.error().message().c_str());
    return 1;
  }
  std::printf("op=seed count=%d total=%lld seconds=%.3f MB/s=%.0f peak_rss_MiB=%.1f\n",
              store->Count(), static_cast<long long>(store->TotalCount()), secs, mib / secs,
              peakRssKiB() / 1024.0);
  (void)store->Close();
  return 0;
}

// Appends n events, one by one (per_poll 0) or per_poll at a time through
// AppendPoll, which flushes the file to the disk after each batch.
int append(int64_t n, int64_t per_poll) {
  // Appends to events.jsonl inside a fresh temporary directory, so repeated runs start from an
  // empty file. The directory is removed at the end.
  linetally::Result<std::string> dir = linetally::platform::MakeTempDir("storage_bench.");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().message().c_str());
    return 1;
  }
  const std::string path = linetally::platform::JoinPath(*dir, "events.jsonl");
  auto store = Store::New();
  if (auto s = store->Rotate(path); !s) {
    std::fprintf(stderr, "append: %s\n", s.error().message().c_str());
    return 1;
  }
  // One live subscriber draining its queue, as a dashboard would.
  auto sub = store->Subscribe(128);
  std::atomic<int64_t> received{0};
  // The reader returns only on kClosed and wakes every 100 ms on a timeout. Close must therefore
  // come before join, or join would wait forever.
  std::thread reader([&] {
    StoredEventPtr event;
    for (;;) {
      auto r = sub.queue->Pop(&event, std::chrono::milliseconds(100));
      if (r == EventQueue::PopResult::kClosed) return;
      if (r == EventQueue::PopResult::kItem) received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const Event event = iq4General(1);
  // Holds max(per_poll, 1) copies of one event. In plain append mode this one-element vector is
  // never used.
  const std::vector<Event> poll(static_cast<size_t>(std::max<int64_t>(per_poll, 1)), event);
  const auto start = Clock::now();
  // The counter advances by whole polls. With n=10 and K=4, three polls run and 12 events are
  // appended, while the printed count is still 10.
  for (int64_t i = 0; i < n;) {
    Status s = per_poll > 0 ? store->AppendPoll(poll) : store->Append(event);
    if (!s) {
      std::fprintf(stderr, "append: %s\n", s.error().message().c_str());
      return 1;
    }
    i += per_poll > 0 ? per_poll : 1;
  }
  // The clock stops before Close, so closing the store and draining the subscriber are not part of
  // events/s.
  const double secs = seconds(start);
  (void)store->Close();
  reader.join();
  std::printf("op=%s events=%lld per_poll=%lld seconds=%.3f events/s=%.0f delivered=%lld\n",
              per_poll > 0 ? "append-poll" : "append", static_cast<long long>(n),
              static_cast<long long>(per_poll), secs, static_cast<double>(n) / secs,
              static_cast<long long>(received.load()));
  // The error_code overload keeps a failed removal from throwing after the results are printed.
  std::error_code ignored;
  std::filesystem::remove_all(*dir, ignored);
  return 0;
}

int ring() {
  linetally::Result<std::string> dir = linetally::platform::MakeTempDir("storage_bench.");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().message().c_str());
    return 1;
  }
  const std::string path = linetally::platform::JoinPath(*dir, "events.jsonl");
  // Read before Store::New, so store_rss includes everything the store allocates, not only the
  // events.
  const long before = currentRssKiB();
  auto store = Store::New();
  if (auto s = store->Rotate(path); !s) {
    std::fprintf(stderr, "ring: %s\n", s.error().message().c_str());
    return 1;
  }
  // Appends exactly capacity() events so the ring is full when memory is read again.
  for (size_t i = 0; i < store->capacity(); ++i) {
    if (auto s = store->Append(iq4General(static_cast<int64_t>(i))); !s) return 1;
  }
  const long after = currentRssKiB();
  size_t bytes = 0;
  // Sums the serialized JSON sizes of the events Recent(0) returns, for comparison with the
  // resident-memory growth.
  for (const auto& e : store->Recent(0)) bytes += e->json.size();
  std::printf("op=ring events=%d json_MiB=%.1f store_rss_MiB=%.1f process_rss_MiB=%.1f\n",
              store->Count(), bytes / (1024.0 * 1024.0), (after - before) / 1024.0, after / 1024.0);
  (void)store->Close();
  std::error_code ignored;
  std::filesystem::remove_all(*dir, ignored);
  return 0;
}

}  // namespace

// Each operation needs an exact argument count; anything else prints the usage and exits with
// status 2. append-poll needs K > 0, because per_poll 0 selects plain append. Numbers come from
// atoi/atoll, so non-numeric text becomes 0.
int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "";
  if (op == "count" && argc == 3) return count(argv[2]);
  if (op == "load" && argc == 4) return load(argv[2], std::atoi(argv[3]));
  if (op == "seed" && argc == 3) return seed(argv[2]);
  if (op == "append" && argc == 3) return append(std::atoll(argv[2]), 0);
  if (op == "append-poll" && argc == 4 && std::atoll(argv[3]) > 0) {
    return append(std::atoll(argv[2]), std::atoll(argv[3]));
  }
  if (op == "ring" && argc == 2) return ring();
  std::fprintf(stderr,
               "usage: storage_bench count FILE | load FILE LIMIT | seed FILE | append N | "
               "append-poll N K | ring\n");
  return 2;
}
