/*
 * Accepts connections, serves each on its own detached thread, and keeps the counts that bound
 * them. Listen shrinks the configured limits to fit the open-file limit before building the
 * server. onAccepted, under mu_, admits a socket into connections_ and by_address_ or answers it
 * with 503; serveConnection returns both places when its thread ends and signals
 * connections_done_. BeginShutdown marks the server, tells each connection and closes the
 * listener; Shutdown waits until a deadline and then force-closes the rest, while the destructor
 * force-closes at once and waits.
 */
#include "internal/httpserver/server.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/httpserver/connection.h"
#include "internal/httpserver/response_writer.h"
#include "internal/httpserver/socket.h"

namespace linetally::httpserver {

namespace {

// The connection cap that leaves kReservedDescriptors free: each connection
// holds its socket and, while it downloads, the event file; connections
// being turned away hold theirs for a moment.
size_t connectionCap(size_t wanted) {
  uint64_t limit = platform::OpenFileLimit();
  // A limit of 0 leaves the wanted cap unchanged.
  if (limit == 0) return wanted;
  uint64_t kept = kReservedDescriptors + kMaxRefusedLingering;
  uint64_t spare = limit > kept ? limit - kept : 0;
  // Spare descriptors are halved because a connection may hold two; with 1000 spare the cap is at
  // most 500, and it is never below 1.
  return std::max<size_t>(1, std::min<uint64_t>(wanted, spare / 2));
}

// `value` scaled by `cap` / `wanted`, at least 1.
size_t scaled(size_t value, size_t cap, size_t wanted) {
  if (cap >= wanted || wanted == 0) return value;
  // Example: value 8, cap 250, wanted 1000 gives 2; value 2 gives 0, raised to 1.
  return std::max<size_t>(1, value * cap / wanted);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(int64_t port, Router* router, ServerLimits limits) {
  Result<std::unique_ptr<Listener>> listener = Listener::Listen(port);
  if (!listener) return Fail(listener.error());
  const size_t wanted = limits.max_connections;
  limits.max_connections = connectionCap(wanted);
  limits.max_connections_per_address =
      scaled(limits.max_connections_per_address, limits.max_connections, wanted);
  limits.max_live_streams = scaled(limits.max_live_streams, limits.max_connections, wanted);
  limits.max_live_streams_per_address =
      scaled(limits.max_live_streams_per_address, limits.max_connections, wanted);
  return std::unique_ptr<Server>(new Server(std::move(*listener), router, limits));
}

Server::Server(std::unique_ptr<Listener> listener, Router* router, ServerLimits limits)
    : listener_(std::move(listener)),
      port_(listener_->port()),
      router_(router),
      limits_(limits),
      by_address_(limits.max_connections, limits.max_connections_per_address),
      streams_(limits.max_live_streams, limits.max_live_streams_per_address) {}

Server::~Server() {
  BeginShutdown();
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (auto& [id, connection] : connections_) connection->ForceClose();
    connections_done_.wait(lock, [this] { return connections_.empty(); });
  }
  listener_.reset();
}

void Server::Start() {
  log::Info("HTTP server starting", {{"addr", ":" + std::to_string(port_)}});
  Status started = listener_->Start([this](std::unique_ptr<Socket> socket) { onAccepted(std::move(socket)); });
  if (!started) log::Error("HTTP server error", {{"error", started.error()}});
}

void Server::onAccepted(std::unique_ptr<Socket> socket) {
  auto accepted_at = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  // Once shutdown has begun, new sockets are dropped without an answer.
  if (shutting_down_) return;  // the socket closes with its object
  // Beyond the cap, or beyond its own address's share of it, a client is
  // turned away at once.
  const std::string address = ClientAddress(socket->peer());
  // By short-circuit, by_address_.Take runs only below the total cap, so a refusal for the total
  // takes no address place.
  if (connections_.size() >= limits_.max_connections || !by_address_.Take(address)) {
    listener_->Refuse(std::move(socket), PlainStatusResponse(503));
    return;
  }
  uint64_t id = next_connection_id_++;
  auto connection = std::make_shared<Connection>(std::move(socket), accepted_at);
  // The connection is registered before its thread starts, so shutdown and the destructor reach
  // it.
  connections_.emplace(id, connection);
  try {
    std::thread([this, id, connection]() mutable { serveConnection(id, std::move(connection)); }).detach();
  } catch (const std::system_error& e) {
    // Out of threads for now: this client is turned away, the server goes
    // on accepting.
    connections_.erase(id);
    // The address place taken above is given back, since serveConnection will not run for it.
    by_address_.Give(address);
    log::Warn("HTTP server cannot serve connection",
              {{"error", Error("start thread: " + ErrorCodeText(e.code()), e.code())}});
    listener_->Refuse(connection->ReleaseSocket(), PlainStatusResponse(503));
  }
}

void Server::serveConnection(uint64_t id, std::shared_ptr<Connection> connection) {
  try {
    connection->Serve(*router_, limits_, &streams_);
  } catch (const std::exception& e) {
    log::Error("HTTP connection failed", {{"peer", connection->peer()}, {"error", std::string(e.what())}});
  } catch (...) {
    log::Error("HTTP connection failed", {{"peer", connection->peer()}, {"error", "unknown exception"}});
  }
  // The address is read before this thread drops its reference to the connection.
  const std::string address = ClientAddress(connection->peer());
  connection.reset();
  std::lock_guard<std::mutex> lock(mu_);
  by_address_.Give(address);
  connections_.erase(id);
  // Wakes the destructor and Shutdown, which wait for connections_ to become empty.
  connections_done_.notify_all();
}

size_t Server::ActiveConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

void Server::BeginShutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!shutting_down_) {
      shutting_down_ = true;
      // Connections are told only on the first call, so a later call, from the destructor for
      // example, does not repeat it.
      for (auto& [id, connection] : connections_) connection->BeginShutdown();
    }
  }
  // Outside the lock, which the I/O thread takes to hand over a connection.
  listener_->Close();
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  BeginShutdown();
  std::unique_lock<std::mutex> lock(mu_);
  if (connections_done_.wait_until(lock, deadline, [this] { return connections_.empty(); })) {
    return Ok();
  }
  // At the deadline the remaining connections are force-closed without waiting for their threads,
  // and the deadline error is returned.
  for (auto& [id, connection] : connections_) connection->ForceClose();
  return Fail(DeadlineExceeded());
}

}  // namespace linetally::httpserver
