// The HTTP server's sockets, on Boost.Asio. A Listener binds the port and
// owns the one I/O thread that runs every socket operation of the server:
// accepting, reading, writing, deadlines and shutdown signals. A Socket is
// one accepted connection as its connection thread sees it: blocking reads
// and writes, each bounded by a deadline, that the I/O thread carries out.
//
// Thread-safety: a Socket's Read, Write, StartWrite/FinishWrite, Watch and
// StopWatch are called by one thread at a time (its connection thread); at
// most one read and one write are under way at once, and Watch counts as a
// read. BeginShutdown, ForceClose, PeerClosed and ShuttingDown may be called
// from any thread. The Listener must outlive every Socket it made.

#ifndef LINETALLY_INTERNAL_HTTPSERVER_SOCKET_H_
#define LINETALLY_INTERNAL_HTTPSERVER_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace linetally::httpserver {

using Clock = std::chrono::steady_clock;

// Turned-away connections lingering at once while their client reads the
// answer; beyond them a connection is closed without one, so that a flood
// costs no more descriptors than this.
inline constexpr size_t kMaxRefusedLingering = 64;

// What ended a read or a write that did not succeed.
enum class IoEnd {
  kClosed,    // the client closed the connection (or reset it)
  kTimedOut,  // the deadline passed
  kShutdown,  // the server is shutting down
  kFailed,    // any other socket error
};

struct IoFailure {
  IoEnd end;
  std::string text;  // "read tcp 127.0.0.1:5000: i/o timeout"
};

template <typename T>
using IoResult = std::expected<T, IoFailure>;

class Socket {
 public:
  struct Impl;
  explicit Socket(std::shared_ptr<Impl> impl);
  ~Socket();  // closes the connection
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The client's address, "127.0.0.1:53412" or "[::1]:53412".
  const std::string& peer() const;

  // Reads what has arrived, at least one byte, into `data`; waits until
  // `deadline`. With `idle` set the read also ends as soon as the server
  // begins to shut down (a connection between requests).
  IoResult<size_t> Read(char* data, size_t size, Clock::time_point deadline, bool idle);

  // Writes every byte of `pieces`, in order. The write fails when the client
  // takes nothing for `stall_limit` (any progress starts the wait anew).
  IoResult<void> Write(const std::vector<std::string_view>& pieces, std::chrono::milliseconds stall_limit);
  // The same in the background: StartWrite returns at once, FinishWrite
  // waits for the write's end. The bytes must stay in place until then.
  void StartWrite(std::vector<std::string_view> pieces, std::chrono::milliseconds stall_limit);
  IoResult<void> FinishWrite();
  // True once the background write has ended (waits up to `limit`).
  bool WriteEndedWithin(std::chrono::milliseconds limit);

  // Calls `on_done` once, on the I/O thread, as soon as the client closes
  // its side or the server begins to shut down. Bytes the client sends
  // meanwhile are read and dropped. StopWatch ends the watch; once it
  // returns, `on_done` is not running and never runs.
  void Watch(std::function<void()> on_done);
  void StopWatch();

  // True once a read or watch has seen the client close its side (or the
  // connection fail), or, when nothing reads now, the client has closed.
  bool PeerClosed();
  bool ShuttingDown() const;

  // Ends idle reads and watches now; later idle reads fail at once.
  void BeginShutdown();
  // Ends every read and write now; later ones fail at once.
  void ForceClose();
  // Closes after an answer the server sent on its own: stops sending, then
  // reads and drops what the client still sends for a short while, so that
  // the client reads the answer instead of a reset.
  void CloseAfterAnswer();

 private:
  friend class Listener;
  std::shared_ptr<Impl> impl_;
};

class Listener {
 public:
  // Binds ":port" on every interface (IPv6 accepting IPv4 where the system
  // has IPv6). Errors: "listen tcp :8080: bind: address already in use",
  // "listen tcp: address 70000: invalid port".
  static Result<std::unique_ptr<Listener>> Listen(int64_t port);
  ~Listener();  // stops the I/O thread; every Socket must be gone
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Starts the I/O thread and accepting. `on_accept` runs on the I/O thread
  // for each accepted connection and must not block. Fails when no thread
  // can be started.
  Status Start(std::function<void(std::unique_ptr<Socket>)> on_accept);
  // Closes the listening socket (new connections are refused); waits until
  // it is closed. Idempotent.
  void Close();
  // Sends `answer` to a connection the server will not serve and closes it,
  // without a thread of its own. At most a few such connections linger at
  // once; beyond them a connection is closed without an answer.
  void Refuse(std::unique_ptr<Socket> socket, std::string answer);

 private:
  struct Impl;
  Listener(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

}  // namespace linetally::httpserver

#endif  // LINETALLY_INTERNAL_HTTPSERVER_SOCKET_H_
