// Connection is one accepted TCP connection of the Server. Its thread reads
// requests one after another (keep-alive) with Beast's parser, hands each to
// the router and ends the response. Every wait is bounded: the first bytes
// of a request within the idle limit (the header limit for the first one),
// the header within its limit, the body within its own; the response's
// writes fail when the client takes nothing for the stall limit. A request
// the server cannot take gets a short answer (400, 408, 413, 431; 501 for a
// body in a transfer coding other than chunked) and the connection closes.
//
// Thread-safety: Serve and the writes run on the connection's own thread;
// BeginShutdown, ForceClose, ShuttingDown and peer may be called from any
// thread.

#ifndef LINETALLY_INTERNAL_HTTPSERVER_CONNECTION_H_
#define LINETALLY_INTERNAL_HTTPSERVER_CONNECTION_H_

#include <chrono>
#include <memory>
#include <string>

#include "internal/httpserver/address_counts.h"
#include "internal/httpserver/limits.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/socket.h"

namespace linetally::httpserver {

class Connection {
 public:
  Connection(std::unique_ptr<Socket> socket, Clock::time_point accepted);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the client closes the connection, a request cannot
  // be read, a response cannot be written, or the server shuts down. The
  // responses take their live-stream places from `streams`.
  void Serve(const Router& router, const ServerLimits& limits, AddressCounts* streams);

  // True once the server has begun to shut down.
  bool ShuttingDown() const { return socket_->ShuttingDown(); }
  // Ends idle waits and live streams now.
  void BeginShutdown() { socket_->BeginShutdown(); }
  // Ends every read and write of the connection at once.
  void ForceClose() { socket_->ForceClose(); }
  // Hands the socket back (for a connection that is never served).
  std::unique_ptr<Socket> ReleaseSocket() { return std::move(socket_); }

  const std::string& peer() const { return peer_; }

 private:
  // Sends a response the server makes on its own and closes the connection.
  void answer(int status);

  std::unique_ptr<Socket> socket_;
  const std::string peer_;
  const Clock::time_point accepted_;
  // How long a write may wait for the client to take a byte.
  std::chrono::milliseconds stall_limit_{kStalledWriteTimeout};
};

}  // namespace linetally::httpserver

#endif  // LINETALLY_INTERNAL_HTTPSERVER_CONNECTION_H_
