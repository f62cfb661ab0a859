// The connection alone: defaults, connect retries and failures, reading
// answers that come in pieces, late or not at all, and the ACK byte.

#include <gtest/gtest.h>

#include <memory>

#include "internal/base/error.h"
#include "internal/base/platform.h"
#include "plugins/lomadata/connection.h"
#include "plugins/lomadata/protocol_internal.h"
#include "tests/common/platform_testing.h"
#include "tests/lomadata/fake_device.h"

namespace lomadata {
namespace {

using lomadata_test::FakeDevice;
using lomadata_test::Frame;
using lomadata_test::Piece;
using lomadata_test::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a config with a single attempt and a 1 ms retry delay, so a failing dial returns at once.
// The timeout defaults to 2 s; tests shorten it where a read or dial must give up quickly.
ConnectionConfig configFor(const std::string& address, milliseconds timeout = milliseconds(2000)) {
  ConnectionConfig config;
  config.Address = address;
  config.Timeout = timeout;
  config.RetryCount = 1;
  config.RetryDelay = milliseconds(1);
  return config;
}

// Connects and checks, without aborting, that the first and only attempt succeeded. The streamed
// status.error() is evaluated only when the expectation fails, so it is never read from a
// successful status.
Connection connectedTo(const ConnectionConfig& config) {
  Connection conn = NewConnection(config);
  auto [attempts, status] = conn.Connect();
  EXPECT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(attempts, 1);
  return conn;
}

// A config holding only an address gets the defaults: 30 s timeout, 3 attempts, 2 s delay and a
// 65536-byte buffer. Negative settings are kept as given, and later tests rely on that.
TEST(NewConnection, ZeroSettingsTakeDefaultsNegativeStay) {
  Connection defaults = NewConnection(ConnectionConfig{"1.2.3.4:10010"});
  EXPECT_EQ(defaults.timeout(), seconds(30));
  EXPECT_EQ(defaults.retryCount(), 3);
  EXPECT_EQ(defaults.retryDelay(), seconds(2));
  EXPECT_EQ(defaults.bufferSize(), 65536);
  EXPECT_FALSE(defaults.connected());

  // The fields run in this order: address, timeout, retry count, retry delay, buffer size,
  // checksum, send-ACK. The getters checked below confirm the order.
  ConnectionConfig negative{"x:1", milliseconds(-1), -2, milliseconds(-3), -4, true, true};
  Connection conn = NewConnection(negative);
  EXPECT_EQ(conn.timeout(), milliseconds(-1));
  EXPECT_EQ(conn.retryCount(), -2);
  EXPECT_EQ(conn.retryDelay(), milliseconds(-3));
  EXPECT_EQ(conn.bufferSize(), -4);
  EXPECT_TRUE(conn.checksum());
  EXPECT_TRUE(conn.sendACK());
}

// Both attempts are refused. The message counts the attempts but keeps only the last dial error,
// and linetally::Is still finds connection_refused as the cause.
TEST(Connect, RefusedTwiceReportsTheLastDialError) {
  std::string address = lomadata_test::RefusingAddress();
  ConnectionConfig config = configFor(address);
  config.RetryCount = 2;
  config.RetryDelay = milliseconds(5);
  Connection conn = NewConnection(config);
  auto [attempts, status] = conn.Connect();
  EXPECT_EQ(attempts, 2);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to connect after 2 attempts: dial tcp " + address +
                ": connect: connection refused");
  EXPECT_TRUE(linetally::Is(status.error(), std::errc::connection_refused));
  EXPECT_FALSE(conn.connected());
}

// A retry count below one makes no dial at all. Zero attempts are returned, yet the message
// repeats the configured -1.
TEST(Connect, NoAttemptBelowOne) {
  ConnectionConfig config = configFor("127.0.0.1:1");
  config.RetryCount = -1;
  auto [attempts, status] = NewConnection(config).Connect();
  EXPECT_EQ(attempts, 0);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to connect after -1 attempts: no connection attempt made");
}

// Each malformed address fails on its one attempt, with the address parse error as the cause.
TEST(Connect, MalformedAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "dial tcp: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "dial tcp: address 127.0.0.1:70000: invalid port"},
      {"1:2:3", "dial tcp: address 1:2:3: too many colons in address"},
  };
  for (const auto& [address, cause] : cases) {
    auto [attempts, status] = NewConnection(configFor(address)).Connect();
    ASSERT_FALSE(status.has_value()) << address;
    EXPECT_EQ(status.error().message(), std::string("failed to connect after 1 attempts: ") + cause);
    // classifyError puts a malformed address under connection_timeout, the same as any other dial
    // failure.
    EXPECT_EQ(classifyError(status.error(), attempts).Type, "connection_timeout");
  }
}

// A listener whose accept queue is full drops further connection requests,
// so a dial to it can only end by its own deadline.
TEST(Connect, DialTimeout) {
  auto listener = std::make_unique<lomadata_test::IdleListener>();
  const std::string address = listener->address();

  // Fill the queue with connections nobody accepts.
  std::vector<Connection> fillers;
  // Up to eight connections fill the unaccepted queue, and the loop stops at the first that fails.
  // The vector keeps them open, so the queue stays full until the test ends.
  for (int i = 0; i < 8; ++i) {
    Connection filler = NewConnection(configFor(address, milliseconds(100)));
    if (!filler.Connect().second.has_value()) break;
    fillers.push_back(std::move(filler));
  }
  auto [attempts, status] = NewConnection(configFor(address, milliseconds(100))).Connect();
  // The listener is dropped only after the dial under test has returned, so the i/o timeout cannot
  // come from a closed port.
  listener.reset();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to connect after 1 attempts: dial tcp " + address + ": i/o timeout");
  PollError classified = classifyError(status.error(), attempts);
  EXPECT_EQ(classified.Type, "connection_timeout");
  // The classified RetryCount is the attempt count passed in, 1 here.
  EXPECT_EQ(classified.RetryCount, 1);
}

// With every descriptor in use, a dial fails with the cause as its error;
// nothing is thrown out of the poll cycle.
TEST(Connect, OutOfDescriptorsIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer checks types through a pipe it opens on the spot, which
  // fails here by design; the plain build runs this test.
  GTEST_SKIP() << "needs free descriptors in a sanitizer build";
#endif
  // The fake device is created first because it needs its own listening socket before descriptors
  // run out.
  FakeDevice device;
  linetally::Status exhausted = linetally::platform::UseUpDescriptors();
  // not_supported means there is no per-process limit to fill, so the test skips. Any other
  // failure stops the test at the ASSERT_EQ below.
  if (!exhausted && linetally::Is(exhausted.error(), std::errc::not_supported)) {
    GTEST_SKIP() << "this system has no per-process descriptor limit to fill";
  }
  ASSERT_EQ(exhausted, linetally::Ok());

  // PollDeviceMulti reports the failed dial in result.Error; nothing is thrown.
  PollResult result =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultIQ4Commands());

  // Descriptors are released before any result is asserted, so a failing assertion cannot leave
  // the process starved for later tests.
  ASSERT_EQ(linetally::platform::ReleaseDescriptors(), linetally::Ok());
  ASSERT_TRUE(result.Error.has_value());
  EXPECT_EQ(result.Error->Type, "connection_timeout");
  EXPECT_EQ(result.Error->Message, "failed to connect after 1 attempts: dial tcp " +
                                       device.address() + ": socket: too many open files");
}

// A timeout too long to add to the clock (the longest duration a
// configuration can write) waits without limit instead of overflowing.
TEST(SendCommand, LongestTimeoutDoesNotOverflowTheDeadline) {
  FakeDevice device;
  device.On("A", Reply::Bytes(Frame("a=1")));
  ConnectionConfig config = configFor(device.address());
  // The device answers at once, so the test ends promptly even though the read has no deadline.
  config.Timeout = std::chrono::nanoseconds::max();
  Connection conn = connectedTo(config);
  auto response = conn.SendCommand("A");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(*response, Frame("a=1"));
}

// Sending before Connect and sending after Disconnect both fail the same way, with "not
// connected".
TEST(SendCommand, NotConnected) {
  FakeDevice device;
  Connection conn = NewConnection(configFor(device.address()));
  EXPECT_EQ(conn.SendCommand("10C").error().message(), "not connected");
  ASSERT_TRUE(conn.Connect().second.has_value());
  conn.Disconnect();
  conn.Disconnect();  // harmless twice
  EXPECT_EQ(conn.SendCommand("10C").error().message(), "not connected");
}

TEST(SendCommand, AckFollowsEachAnswer) {
  FakeDevice device;
  device.On("A", Reply::Bytes(Frame("a=1")));
  device.On("B", Reply::Bytes(Frame("b=2")));
  ConnectionConfig config = configFor(device.address());
  config.SendACK = true;
  Connection conn = connectedTo(config);
  EXPECT_EQ(*conn.SendCommand("A"), Frame("a=1"));
  EXPECT_EQ(*conn.SendCommand("B"), Frame("b=2"));
  conn.Disconnect();
  // Waiting for both replies and then for eight received bytes ensures the ACK after the second
  // answer has arrived before the comparison.
  ASSERT_TRUE(device.WaitForReplies(2, seconds(5)));
  device.WaitForReceived(8, seconds(5));
  // Each exchange is 4 bytes: \x02, the command, \x03, then the ACK the connection sends after the
  // answer. Two exchanges make 8 bytes.
  EXPECT_EQ(device.received(), std::string("\x02" "A\x03\x06\x02" "B\x03\x06"));
}

TEST(SendCommand, LateAnswerOfAnEarlierCommandIsDiscarded) {
  FakeDevice device;
  // The stale frame is sent 300 ms after the command, while the read gives up at 100 ms, so the
  // first command times out with timed_out as its cause.
  device.On("A", Reply{{Piece{Frame("a=stale"), milliseconds(300)}}, false});
  device.On("B", Reply::Bytes(Frame("b=fresh")));
  Connection conn = connectedTo(configFor(device.address(), milliseconds(100)));
  auto first = conn.SendCommand("A");
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().message().find("failed to read response: read tcp "), std::string::npos);
  EXPECT_TRUE(linetally::Is(first.error(), std::errc::timed_out));
  ASSERT_TRUE(device.WaitForReplies(1, seconds(5)));
  // The stale frame reaches the client socket before B is sent. Receiving only b=fresh therefore
  // shows that leftover bytes are discarded, not that B won a race.
  std::this_thread::sleep_for(milliseconds(20));  // let the stale bytes land
  auto second = conn.SendCommand("B");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, Frame("b=fresh"));
}

TEST(SendCommand, PartialAnswerThenSilenceIsReturnedAtTheDeadline) {
  FakeDevice device;
  // The frame never gets its closing byte. What arrived is returned as the answer once the 150 ms
  // deadline passes, not as an error.
  device.On("A", Reply::Bytes("\x02" "a=1\x1f"));
  Connection conn = connectedTo(configFor(device.address(), milliseconds(150)));
  auto response = conn.SendCommand("A");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(*response, "\x02" "a=1\x1f");
}

// A refused command is answered with a NAK byte alone: the read ends there
// instead of at the deadline, so what the device might send later is not
// taken into the answer. A NAK within an answer is only a byte of it.
TEST(SendCommand, ANakAloneIsTheWholeAnswer) {
  FakeDevice refusing;
  // The late frame follows the lone NAK by 300 ms, within the 5 s timeout. A read that waited for
  // its deadline would have taken that frame too.
  refusing.On("A", Reply{{Piece{"\x15"}, Piece{Frame("a=late"), milliseconds(300)}}, false});
  Connection conn = connectedTo(configFor(refusing.address(), milliseconds(5000)));
  auto refused = conn.SendCommand("A");
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_EQ(*refused, "\x15");

  FakeDevice answering;
  // Here the NAK sits inside a frame whose end comes 50 ms later, so the read continues and the
  // answer joins both pieces.
  answering.On("B", Reply{{Piece{"\x02"
                                 "b=\x15"},
                           Piece{"1\x03", milliseconds(50)}},
                          false});
  Connection conn2 = connectedTo(configFor(answering.address(), milliseconds(5000)));
  auto answered = conn2.SendCommand("B");
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(*answered,
            "\x02"
            "b=\x15"
            "1\x03");
}

TEST(SendCommand, ChecksumByteIsAwaitedWhenOn) {
  FakeDevice device(/*checksum=*/true);
  std::string frame = Frame("a=1", true);
  // The checksum byte arrives 50 ms after the frame's end. With Checksum on, the read waits for it
  // instead of stopping at the frame end.
  device.On("A", Reply{{Piece{frame.substr(0, frame.size() - 1)},
                        Piece{frame.substr(frame.size() - 1), milliseconds(50)}},
                       false});
  ConnectionConfig config = configFor(device.address());
  config.Checksum = true;
  Connection conn = connectedTo(config);
  EXPECT_EQ(*conn.SendCommand("A"), frame);
}

TEST(SendCommand, DeviceClosing) {
  FakeDevice device;
  // The device sends half a frame and closes, and that part is returned as the answer.
  device.On("A", Reply{{Piece{"\x02" "a="}}, /*close_after=*/true});
  Connection conn = connectedTo(configFor(device.address()));
  EXPECT_EQ(*conn.SendCommand("A"), "\x02" "a=");

  FakeDevice closer;
  // Here the device closes without sending anything, which gives a read error instead of an empty
  // answer.
  closer.On("A", Reply{{}, /*close_after=*/true});
  Connection conn2 = connectedTo(configFor(closer.address()));
  auto response = conn2.SendCommand("A");
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message().find("failed to read response: read tcp 127.0.0.1:"),
            std::string::npos)
      << response.error().message();
}

TEST(SendCommand, StopsWhenTheBufferIsFull) {
  FakeDevice device;
  device.On("A", Reply::Bytes(Frame("a=0123456789abcdef")));
  ConnectionConfig config = configFor(device.address());
  // An 8-byte buffer caps the answer at the frame's first eight bytes.
  config.BufferSize = 8;
  Connection conn = connectedTo(config);
  EXPECT_EQ(*conn.SendCommand("A"), Frame("a=0123456789abcdef").substr(0, 8));
}

TEST(SendCommand, NegativeBufferSizeFailsWithoutSending) {
  FakeDevice device;
  ConnectionConfig config = configFor(device.address());
  // A negative size is kept by NewConnection and rejected only in the read step, with the size
  // quoted in the message.
  config.BufferSize = -1;
  Connection conn = connectedTo(config);
  auto response = conn.SendCommand("A");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "failed to read response: buffer size -1 is too small");
}

TEST(ConnectBackoff, WaitsAroundADoublingIntervalUpToTheCap) {
  // Starts at 1 s, doubles, spreads each wait by up to half the interval either way, caps at 60 s,
  // and uses a fixed seed so the run repeats. The intervals go 1, 2, 4, 8, 16, 32 s, and the next
  // doubling, 64 s, is capped to 60 s.
  ConnectBackoff backoff(seconds(1), 2.0, 0.5, seconds(60), /*seed=*/42);
  std::chrono::nanoseconds interval = seconds(1);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(backoff.CurrentInterval(), interval) << i;
    std::chrono::nanoseconds wait = backoff.NextBackOff();
    // The bounds are the interval ±50%; for the 4 s interval a wait must lie between 2 s and 6 s.
    EXPECT_GE(wait, interval / 2) << i;
    EXPECT_LE(wait, interval * 3 / 2) << i;
    interval = std::min<std::chrono::nanoseconds>(interval * 2, seconds(60));
  }
  EXPECT_EQ(backoff.CurrentInterval(), seconds(60));

  // A zero or negative starting interval falls back to 2 s; a positive one is kept as given.
  EXPECT_EQ(newConnectBackoff(std::chrono::nanoseconds(0)).CurrentInterval(), seconds(2));
  EXPECT_EQ(newConnectBackoff(-seconds(1)).CurrentInterval(), seconds(2));
  EXPECT_EQ(newConnectBackoff(milliseconds(500)).CurrentInterval(), milliseconds(500));
}

TEST(ConnectBackoff, WaitsAreSpread) {
  // A factor of 1.0 keeps the interval at 1 s, so every wait draws from the same ±500 ms spread.
  ConnectBackoff backoff(seconds(1), 1.0, 0.5, seconds(60), 7);
  // low starts above and high below any possible wait, so the first draw replaces both.
  std::chrono::nanoseconds low = seconds(2), high = seconds(0);
  for (int i = 0; i < 200; ++i) {
    auto wait = backoff.NextBackOff();
    low = std::min(low, wait);
    high = std::max(high, wait);
  }
  // Over 200 draws the extremes must come within 100 ms of the 500 ms and 1500 ms bounds, which
  // shows the waits really spread.
  EXPECT_LT(low, milliseconds(600));
  EXPECT_GT(high, milliseconds(1400));
}

}  // namespace
}  // namespace lomadata
