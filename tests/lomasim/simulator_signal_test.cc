// The simulator in this process, stopped by the Ctrl+Break of a Windows
// console: it stops in order, as on Ctrl+C, so that its counters are logged
// and its stats file written, instead of the runtime ending the process.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "internal/base/platform.h"
#include "tests/common/platform_testing.h"
#include "tools/lomasim/options.h"
#include "tools/lomasim/simulator.h"

namespace linetally::lomasim {
namespace {

using namespace std::chrono_literals;

TEST(SimulatorSignalTest, ACtrlBreakStopsItInOrder) {
  const platform::SignalNumbers numbers = platform::Signals();
  if (numbers.console_break < 0) GTEST_SKIP() << "this system has no Ctrl+Break signal";
  Options options;
  options.port = 0;
  options.quiet = true;
  Simulator simulator(options);
  ASSERT_TRUE(simulator.Start());
  std::future<Status> ran = std::async(std::launch::async, [&] { return simulator.Run(); });
  ASSERT_TRUE(platform::RaiseSignal(numbers.console_break));
  const bool stopped = ran.wait_for(10s) == std::future_status::ready;
  if (!stopped) (void)platform::RaiseSignal(numbers.terminate);  // so that the test ends
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(ran.get());
  EXPECT_EQ(simulator.Reports().size(), 1u);
}

}  // namespace
}  // namespace linetally::lomasim
