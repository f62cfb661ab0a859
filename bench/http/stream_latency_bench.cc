// Measures how long an event takes from Store::Append to a live-stream
// client: the server runs in this process over a store attached to a
// temporary file, N clients hold "GET /api/events/stream" open on 127.0.0.1,
// and each appended event carries the moment it was appended. Every client
// notes when each frame arrives; the program prints the median, p99 and
// maximum over all (event, client) pairs.
//
//   stream_latency_bench [--clients 20] [--events 2000] [--interval-us 2000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/platform.h"
#include "internal/collector/controller.h"
#include "internal/collector/session_owner.h"
#include "internal/handlers/handler.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/storage/store.h"
#include "tests/common/platform_testing.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace linetally;

// Steady-clock nanoseconds: the appending main thread and the client threads share one process and
// so one clock, which makes a frame's arrival time minus its "sent" value a true latency.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

namespace asio = boost::asio;
using asio::ip::tcp;

// Reads the stream until `expected` frames have arrived or `stop` is set;
// each frame's latency goes into *latencies.
void client(int port, int expected, std::atomic<int>* ready, std::atomic<bool>* stop,
            std::vector<int64_t>* latencies) {
  // Each client thread owns its own io_context and socket; it shares only the two atomics with
  // other threads, and its latency vector only with main after the join.
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
  // A failed connect ends the whole program, because main would otherwise wait forever for this
  // client to become ready.
  if (ec) {
    std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
    std::exit(1);
  }
  const char request[] = "GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // sizeof minus one leaves the array's terminating NUL off the wire.
  asio::write(socket, asio::buffer(request, sizeof(request) - 1), ec);
  if (ec) std::exit(1);
  std::string pending;
  bool headers_done = false;
  char buf[65536];
  int frames = 0;
  // One read at a time, run in slices of 100 ms so that `stop` is noticed.
  bool reading = false;
  bool read_done = false;
  size_t n = 0;
  boost::system::error_code read_ec;
  while (frames < expected && !stop->load()) {
    if (!reading) {
      reading = true;
      read_done = false;
      // The handler captures locals by reference, but it only runs inside io.run_for below on this
      // same thread, so writing n, read_ec and read_done needs no lock.
      socket.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& e, size_t got) {
        read_ec = e;
        n = got;
        read_done = true;
      });
    }
    // run_for leaves the context stopped once the read completes and the context runs out of work,
    // so restart is needed before every slice or later reads would never run.
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    if (!read_done) continue;
    reading = false;
    if (read_ec || n == 0) break;
    // One arrival time per read: every frame parsed out of this buffer gets the same time, so
    // frames that queued up together count as arriving together.
    int64_t arrived = nowNanos();
    pending.append(buf, n);
    if (!headers_done) {
      size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      pending.erase(0, end + 4);
      headers_done = true;
      // Incremented once the response headers are in; main appends nothing until every client has
      // done this, so no client misses the first events.
      ready->fetch_add(1);
    }
    // Each frame carries "sent":"<nanos>"; chunk framing around it is skipped.
    size_t pos = 0;
    for (;;) {
      // A frame ends at a blank line; a frame whose end has not arrived yet stays in pending for
      // the next read.
      size_t frame_end = pending.find("\n\n", pos);
      if (frame_end == std::string::npos) break;
      size_t sent_at = pending.find("\"sent\":\"", pos);
      if (sent_at != std::string::npos && sent_at < frame_end) {
        // Only a marker found before this frame's end belongs to it; the 8 skipped characters are
        // "sent":" so strtoll starts at the digits.
        int64_t sent = std::strtoll(pending.c_str() + sent_at + 8, nullptr, 10);
        latencies->push_back(arrived - sent);
        ++frames;
      }
      pos = frame_end + 2;
    }
    // Drops the parsed frames, keeping any partial one.
    pending.erase(0, pos);
  }
  socket.close(ec);
}

int64_t percentile(std::vector<int64_t>& sorted, double p) {
  // Truncates the index, and the caller must pass a non-empty vector: 40,000 samples at p 0.99
  // give 0.99 × 39,999 = 39,599.01, so index 39,599.
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 20;
  int events = 2000;
  int interval_us = 2000;
  // Flags come in name/value pairs; unknown names are ignored, a trailing name without a value is
  // dropped, and atoi turns a non-number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--clients") clients = value;
    else if (flag == "--events") events = value;
    else if (flag == "--interval-us") interval_us = value;
  }

  Result<std::string> made = platform::MakeTempDir("linetally-stream-bench-");
  if (!made) return 1;
  const std::string dir = *made;
  auto store = storage::Store::New();
  auto controller = collector::NewController(store.get());
  if (!store->Rotate(platform::JoinPath(platform::JoinPath(dir, "data"), "events-bench.jsonl"))) return 1;
  collector::SessionOwner session_owner(store.get(), controller.get(), dir, {});
  auto api = handlers::NewHandler(store.get(), &session_owner);
  httpserver::Router router;
  api->RegisterRoutes(router);
  // Port 0 lets the system choose a free port, read back with port() after Start.
  auto server = httpserver::Server::Listen(0, &router);
  if (!server) return 1;
  (*server)->Start();
  int port = (*server)->port();

  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  // One vector per client, written only by that client's thread, so no lock is needed; each is
  // reserved for the full event count.
  std::vector<std::vector<int64_t>> latencies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    latencies[c].reserve(static_cast<size_t>(events));
    threads.emplace_back(client, port, events, &ready, &stop, &latencies[c]);
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  storage::Event event;
  event.DeviceIP = "192.168.1.50";
  event.Command = "general";
  event.Success = true;
  event.Data["product"] = "Bench product";
  event.Data["mean_weight"] = "501.2";
  for (int i = 0; i < events; ++i) {
    // Timestamp and "sent" are refreshed for every append; the client finds "sent" as
    // "sent":"<nanos>" in the frame text.
    event.Timestamp = Time::Now();
    event.Data["sent"] = std::to_string(nowNanos());
    if (!store->Append(event)) return 1;
    // With the defaults, 2000 events at 2000 µs apart take about 4 s of appending.
    std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
  }
  auto give_up = SteadyClock::now() + std::chrono::seconds(10);
  for (auto& t : threads) {
    while (SteadyClock::now() < give_up && t.joinable()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      break;
    }
  }
  // A short grace lets late frames arrive; then stop makes any client still short of frames leave
  // within one 100 ms read slice, so the joins return.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (auto& t : threads) t.join();
  (void)(*server)->Shutdown(SteadyClock::now() + std::chrono::seconds(2));
  (void)store->Close();
  std::filesystem::remove_all(dir);

  std::vector<int64_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // With no frames at all nothing is printed and the program fails, which also keeps percentile
  // away from an empty vector.
  if (all.empty()) return 1;
  // The expected count is clients × events, 40,000 with the defaults.
  std::printf("streams=%d events=%d frames_received=%zu of %zu\n", clients, events, all.size(),
              static_cast<size_t>(clients) * static_cast<size_t>(events));
  std::printf("append->client latency: median=%.3f ms p99=%.3f ms max=%.3f ms\n",
              percentile(all, 0.5) / 1e6, percentile(all, 0.99) / 1e6, all.back() / 1e6);
  return 0;
}
