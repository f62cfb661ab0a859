// Socket helpers for tests that talk to servers on 127.0.0.1 (from
// 127.0.0.1 or another loopback address), or play one there, on Boost.Asio so that they build on
// every system: a blocking connection with bounded receives, a listener that accepts only when
// asked, and finding a port nobody listens on. Tests never reach any other address. A
// LoopbackConnection or LoopbackListener is used by one thread at a time; PickFreePort may be
// called from any thread.

#ifndef LINETALLY_TESTS_COMMON_LOOPBACK_H_
#define LINETALLY_TESTS_COMMON_LOOPBACK_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace linetally::testing {

class LoopbackConnection {
 public:
  // Connects to 127.0.0.1:`port` from 127.0.0.`source_host` (1 to 254:
  // a server that caps what each client address holds sees other
  // addresses as other machines); check connected().
  explicit LoopbackConnection(int port, int source_host = 1);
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
  friend class LoopbackListener;
  struct Impl;
  explicit LoopbackConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A TCP listener on a port the system picks: on 127.0.0.1, or on every
// interface to hold a port as another program would. Connections wait in
// the system's backlog until Accept takes one; a listener that is never
// asked plays a server that hangs.
class LoopbackListener {
 public:
  enum class Bind { kLoopback, kEveryInterface };
  // Listens at once; check listening().
  explicit LoopbackListener(Bind bind = Bind::kLoopback);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool listening() const;
  // The port listened on; 0 when listening failed.
  int port() const;
  // The next connection, waiting until `deadline`; nullptr on time-out or
  // failure.
  std::unique_ptr<LoopbackConnection> Accept(std::chrono::steady_clock::time_point deadline);
  // Stops listening: later connects are refused.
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
