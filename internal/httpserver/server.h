// Server is the program's HTTP/1.1 server: it listens on one TCP port of
// every interface and serves each connection on a thread of its own
// (keep-alive; a 10-second limit on reading each request's header; caps on
// header and body sizes) through a Router. Its sockets run on Boost.Asio
// (see socket.h). Everything a client can make it hold is bounded by the
// limits below; connections and live streams are also capped per source
// address, so that one machine cannot lock out another (limits.h).
//
// Shutdown is graceful: BeginShutdown() closes the listener, closes idle
// connections and ends live event streams at once; Shutdown(deadline) then
// lets the requests still running finish until the deadline and closes what
// is left after it. Destroying the server closes every connection at once
// and waits until each connection's thread has left its route.
//
// Start and Shutdown are called once each, from one thread (Start first);
// BeginShutdown and ActiveConnections may be called from any thread at any
// time. The router must outlive the server.

#ifndef LINETALLY_INTERNAL_HTTPSERVER_SERVER_H_
#define LINETALLY_INTERNAL_HTTPSERVER_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/error.h"
#include "internal/httpserver/address_counts.h"
#include "internal/httpserver/limits.h"
#include "internal/httpserver/router.h"

namespace linetally::httpserver {

class Connection;
class Listener;

class Server {
 public:
  // Binds ":port" on every interface (port 0: the system picks one). Fails
  // when the port cannot be bound ("listen tcp :8080: bind: address already
  // in use") or lies outside 0..65535 ("listen tcp: address 70000: invalid
  // port").
  static Result<std::unique_ptr<Server>> Listen(int64_t port, Router* router, ServerLimits limits = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when Listen was given 0).
  int port() const { return port_; }

  // Number of connections being served now (open streams included).
  size_t ActiveConnections();
  // The caps in force (after the descriptor limit is taken into account).
  const ServerLimits& limits() const { return limits_; }
  size_t max_connections() const { return limits_.max_connections; }

  // Serves in a background thread. Logs "HTTP server starting" with "addr".
  void Start();

  // Stops accepting, closes idle connections and ends live streams now.
  void BeginShutdown();
  // BeginShutdown, then waits for running requests until `deadline`; after
  // it closes what is left and fails with "context deadline exceeded".
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  Server(std::unique_ptr<Listener> listener, Router* router, ServerLimits limits);

  // Runs on the I/O thread for each accepted connection.
  void onAccepted(std::unique_ptr<class Socket> socket);
  void serveConnection(uint64_t id, std::shared_ptr<Connection> connection);

  std::unique_ptr<Listener> listener_;
  const int port_;
  Router* const router_;
  const ServerLimits limits_;

  std::mutex mu_;
  std::condition_variable connections_done_;
  bool shutting_down_ = false;
  uint64_t next_connection_id_ = 0;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  AddressCounts by_address_;  // connections per source address
  AddressCounts streams_;     // live streams, handed to the responses
};

}  // namespace linetally::httpserver

#endif  // LINETALLY_INTERNAL_HTTPSERVER_SERVER_H_
