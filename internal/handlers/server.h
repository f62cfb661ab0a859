// Server is the program's HTTP/1.1 server: it listens on one TCP port of
// every interface and serves each connection on a thread of its own
// (keep-alive; a 10-second limit on reading each request's header; caps on
// header and body sizes) through a Router. Its sockets run on Boost.Asio
// (see socket.h). Everything a client can make it hold is bounded by the
// limits below.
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

#ifndef LINETALLY_INTERNAL_HANDLERS_SERVER_H_
#define LINETALLY_INTERNAL_HANDLERS_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/error.h"
#include "internal/handlers/router.h"

namespace linetally::handlers {

class Connection;
class Listener;

// Connections served at once. Each costs a thread and a descriptor (two
// while it downloads); beyond the cap a client gets a short 503. The cap is
// lowered further when the descriptor limit is low (see ServerLimits).
inline constexpr size_t kMaxConnections = 1024;
// Descriptors kept free for everything but the HTTP clients: the device
// poll's socket, the event file, state.json, the listener and the I/O
// thread's own, with room to spare.
inline constexpr size_t kReservedDescriptors = 64;
// Header fields per request (trailer fields included): browsers send about
// twenty; a flood of tiny fields is turned away before it costs memory.
inline constexpr size_t kMaxHeaderFields = 100;
// Longest field name or value: the response headers cannot hold more, and no
// real client sends as much.
inline constexpr size_t kMaxFieldBytes = 65534;
// Time for a request's header, counted from its first byte (or the accept).
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
// Time for a request's whole body, counted from the end of its header: a
// client that trickles a body holds a thread and memory meanwhile.
inline constexpr std::chrono::seconds kReadBodyTimeout{10};
// An idle keep-alive connection is closed after this long.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// A response whose client takes no byte for this long (a download or live
// stream nobody reads) is ended, freeing its thread and buffers.
inline constexpr std::chrono::seconds kStalledWriteTimeout{60};
// Largest request header and body held in memory.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
inline constexpr size_t kMaxBodyBytes = 1 << 20;

struct ServerLimits {
  std::chrono::milliseconds read_header_timeout{kReadHeaderTimeout};
  std::chrono::milliseconds read_body_timeout{kReadBodyTimeout};
  std::chrono::milliseconds idle_timeout{kIdleTimeout};
  std::chrono::milliseconds stalled_write_timeout{kStalledWriteTimeout};
  size_t max_header_bytes = kMaxHeaderBytes;
  size_t max_header_fields = kMaxHeaderFields;
  size_t max_body_bytes = kMaxBodyBytes;
  // Also lowered at Listen so that the connections, two descriptors each,
  // leave kReservedDescriptors of the process's descriptor limit free.
  size_t max_connections = kMaxConnections;
};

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
  // The connection cap in force (ServerLimits::max_connections after the
  // descriptor limit is taken into account).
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
  void Accepted(std::unique_ptr<class Socket> socket);
  void ServeConnection(uint64_t id, std::shared_ptr<Connection> connection);

  std::unique_ptr<Listener> listener_;
  const int port_;
  Router* const router_;
  const ServerLimits limits_;

  std::mutex mu_;
  std::condition_variable connections_done_;
  bool shutting_down_ = false;
  uint64_t next_connection_id_ = 0;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_SERVER_H_
