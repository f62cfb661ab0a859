// Socket helpers for tests that talk to servers on 127.0.0.1, on Boost.Asio
// so that they build on every system: a blocking connection with bounded
// receives, and finding a port nobody listens on. Tests never reach any
// other address. A LoopbackConnection is used by one thread at a time;
// PickFreePort may be called from any thread.

#ifndef LINETALLY_TESTS_COMMON_LOOPBACK_H_
#define LINETALLY_TESTS_COMMON_LOOPBACK_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace linetally::testing {

class LoopbackConnection {
 public:
  // Connects to 127.0.0.1:`port`; check connected().
  explicit LoopbackConnection(int port);
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  bool connected() const;

  // Sends all of `bytes`; false when the peer is gone or it was never
  // connected.
  bool SendAll(std::string_view bytes);
  // Ends the sending side (the peer reads end of file) and keeps receiving.
  void ShutdownSend();

  enum class Received { kData, kTimeout, kClosed, kError };
  // Waits until `deadline` for bytes and appends what arrived to `*out`.
  Received ReceiveSome(std::chrono::steady_clock::time_point deadline, std::string* out);

  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that was free a moment ago: for a server to bind, or
// for a dial that must be refused.
int PickFreePort();

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_LOOPBACK_H_
