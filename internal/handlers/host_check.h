// The "Host" check of every route, which closes DNS rebinding: a hostile
// page on evil.example whose name is later made to resolve to this machine
// sends "Host: evil.example" (and an "Origin" of the same name, so comparing
// the two proves nothing), and could otherwise read the recorded data and
// drive the device. A request is therefore served only when its Host names
// this machine: a loopback name or address, one of the machine's own
// addresses (phones use the network address), or its host name. A request
// without a Host header (HTTP/1.0 tools) cannot come from such a page and
// passes. Thread-safe.

#ifndef LINETALLY_INTERNAL_HANDLERS_HOST_CHECK_H_
#define LINETALLY_INTERNAL_HANDLERS_HOST_CHECK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handlers/http.h"

namespace linetally::handlers {

// What this machine is called: its interface addresses (raw, 4 or 16 bytes)
// and its host name.
struct LocalNames {
  std::vector<std::vector<uint8_t>> addresses;
  std::string host_name;
};

// The machine's names as the system reports them now.
LocalNames CurrentLocalNames();

// True when `host` (a Host header: a name, an IPv4 address or a bracketed
// IPv6 address, with an optional port) names this machine: "localhost" or a
// name ending in ".localhost", an address of 127.0.0.0/8 or ::1, one of
// `local.addresses`, or `local.host_name` (alone or followed by ".local"),
// names compared without regard to letter case and a final dot ignored.
bool HostNamesThisMachine(std::string_view host, const LocalNames& local);

// The check for Router::SetHostCheck: HostNamesThisMachine against the
// machine's names, which are looked up again every few seconds (and at
// most once a second when a name is not among them, so that a network
// address that just came up is soon known).
std::function<bool(std::string_view host)> ThisMachineHostCheck();

// Wraps a POST route: a request whose Host does not name this machine gets
// 403 "cross-origin request refused" in `error_form`, like a foreign Origin.
HandlerFunc RequireLocalHost(HandlerFunc handler, ErrorForm error_form);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_HOST_CHECK_H_
