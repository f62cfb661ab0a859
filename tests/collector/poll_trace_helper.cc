// The program that the flush trace test runs under strace: a collector polls
// a fake IQ4 (two commands, so two events per poll) every 50 ms into the
// event file named on the command line until that many polls are stored,
// then stops and closes the store.
//
//   poll_trace_helper EVENTS_FILE POLLS
//
// Exit status 0 when the polls were stored, 1 otherwise (reason on stderr).

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/base/integer.h"
#include "internal/collector/collector.h"
#include "internal/storage/store.h"
#include "tests/collector/fake_device.h"
#include "tests/common/process.h"

int main(int argc, char** argv) {
  using namespace linetally;
  using namespace std::chrono_literals;
  if (argc != 3) {
    std::fprintf(stderr, "usage: poll_trace_helper EVENTS_FILE POLLS\n");
    return 1;
  }
  const auto polls = ParseInteger<int64_t>(argv[2]);
  if (!polls || *polls < 1) {
    std::fprintf(stderr, "POLLS must be a positive number\n");
    return 1;
  }
  testing::FakeDevice device(testing::IQ4Answers());
  std::unique_ptr<storage::Store> store = storage::Store::New();
  if (Status rotated = store->Rotate(argv[1]); !rotated) {
    std::fprintf(stderr, "%s\n", rotated.error().message().c_str());
    return 1;
  }
  bool stored = false;
  {
    std::unique_ptr<collector::Collector> collector = collector::New(
        {.DeviceIP = "127.0.0.1", .DeviceType = "iq4", .Port = device.port(), .Interval = 50ms},
        store.get());
    std::jthread thread([&](std::stop_token stop) { collector->Run(stop); });
    stored = testing::WaitUntil([&] { return store->TotalCount() >= 2 * *polls; }, 60s);
  }
  if (Status closed = store->Close(); !closed) {
    std::fprintf(stderr, "%s\n", closed.error().message().c_str());
    return 1;
  }
  if (!stored) {
    std::fprintf(stderr, "the polls were not stored within 60 s\n");
    return 1;
  }
  return 0;
}
