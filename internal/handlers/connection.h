// Connection is one accepted TCP connection of the Server. Its thread reads
// requests one after another (keep-alive), hands each to the router and ends
// the response. The socket is non-blocking underneath: every wait of the
// connection also watches the server's two shutdown signals, so that an idle
// connection closes as soon as shutdown begins and everything closes once
// the shutdown deadline has passed.
//
// Thread-safety: Serve and the writes run on the connection's own thread;
// ForceClose, PeerClosed, ShuttingDown and WaitDone may be called from any
// thread.

#ifndef LINETALLY_INTERNAL_HANDLERS_CONNECTION_H_
#define LINETALLY_INTERNAL_HANDLERS_CONNECTION_H_

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/handlers/router.h"
#include "internal/handlers/server.h"

namespace linetally::handlers {

class Connection {
 public:
  // Takes ownership of the connected socket `fd`.
  Connection(int fd, std::string peer, int begin_shutdown_fd, int force_close_fd);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the client closes the connection, a request cannot
  // be read, a response cannot be written, or the server shuts down.
  void Serve(const Router& router, const ServerLimits& limits,
             std::chrono::steady_clock::time_point accepted);

  // Writes every byte of `pieces`, in order. Waits while the client does not
  // read, until the server closes the connection.
  Status SendAll(std::initializer_list<std::string_view> pieces);

  // True once the client has closed its side of the connection (or it failed).
  bool PeerClosed() const;
  // True once the server has begun to shut down.
  bool ShuttingDown() const;
  // Blocks until PeerClosed() or ShuttingDown() becomes true (returns true)
  // or `stop_fd` becomes readable (returns false).
  bool WaitDone(int stop_fd) const;

  // Ends every read and write of the connection at once.
  void ForceClose();

  const std::string& peer() const { return peer_; }

 private:
  const int fd_;
  const std::string peer_;
  const int begin_shutdown_fd_;
  const int force_close_fd_;
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_CONNECTION_H_
