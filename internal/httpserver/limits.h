// The bounds of the HTTP server: everything a client can make it hold or
// wait for, each with its reason. ServerLimits gathers them for one server
// (tests lower them); the constants are the values the program runs with.
//
// Plain values: safe to read from any thread.

#ifndef LINETALLY_INTERNAL_HTTPSERVER_LIMITS_H_
#define LINETALLY_INTERNAL_HTTPSERVER_LIMITS_H_

#include <chrono>
#include <cstddef>

namespace linetally::httpserver {

// Connections served at once. Each costs a thread and a descriptor (two
// while it downloads); beyond the cap a client gets a short 503. The cap is
// lowered further when the descriptor limit is low (see ServerLimits).
inline constexpr size_t kMaxConnections = 1024;
// Connections one source address may hold at once: a quarter of the cap,
// so that one machine that opens (or holds) everything it may still leaves
// the others room. A browser opens six per server.
inline constexpr size_t kMaxConnectionsPerAddress = kMaxConnections / 4;
// Live event streams served at once: half the connections, so that readers
// that never leave cannot take the room every other request needs.
inline constexpr size_t kMaxLiveStreams = kMaxConnections / 2;
// Live event streams of one source address: a dashboard opens one, a few
// tabs or phones behind one address a few more.
inline constexpr size_t kMaxLiveStreamsPerAddress = 32;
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
  // leave kReservedDescriptors of the process's descriptor limit free; the
  // three caps below then shrink in the same proportion.
  size_t max_connections = kMaxConnections;
  size_t max_connections_per_address = kMaxConnectionsPerAddress;
  size_t max_live_streams = kMaxLiveStreams;
  size_t max_live_streams_per_address = kMaxLiveStreamsPerAddress;
};

}  // namespace linetally::httpserver

#endif  // LINETALLY_INTERNAL_HTTPSERVER_LIMITS_H_
