// networkIP finds the workstation's IPv4 address on the local network, the
// one a phone on the same network uses to reach the dashboard: the first
// address of the first interface that is up and not loopback, skipping IPv6
// (an IPv4-mapped IPv6 address counts as its IPv4 form) and the link-local
// network 169.254.0.0/16.
//
// Thread-safe.

#ifndef LINETALLY_CMD_LINETALLY_NETWORK_IP_H_
#define LINETALLY_CMD_LINETALLY_NETWORK_IP_H_

#include <string>
#include <vector>

#include "internal/base/platform.h"

namespace linetally::shell {

// The chosen address in dotted-decimal form, or empty when none qualifies.
std::string ChooseNetworkIP(const std::vector<platform::NetworkInterface>& interfaces);

// ChooseNetworkIP over the system's interfaces; empty when they cannot be listed.
std::string networkIP();

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_NETWORK_IP_H_
