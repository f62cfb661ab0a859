#include "cmd/linetally/network_ip.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace linetally::shell {
namespace {

// The IPv4 form of a raw address: four bytes as they are, or the last four
// of an IPv4-mapped IPv6 address (ten zero bytes, then 0xFF 0xFF).
std::optional<std::array<uint8_t, 4>> iPv4Form(const std::vector<uint8_t>& address) {
  if (address.size() == 4) return std::array<uint8_t, 4>{address[0], address[1], address[2], address[3]};
  if (address.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (address[i] != 0) return std::nullopt;
  }
  if (address[10] != 0xFF || address[11] != 0xFF) return std::nullopt;
  return std::array<uint8_t, 4>{address[12], address[13], address[14], address[15]};
}

}  // namespace

std::string ChooseNetworkIP(const std::vector<platform::NetworkInterface>& interfaces) {
  for (const platform::NetworkInterface& iface : interfaces) {
    if (iface.loopback || !iface.up) continue;
    for (const std::vector<uint8_t>& address : iface.addresses) {
      std::optional<std::array<uint8_t, 4>> v4 = iPv4Form(address);
      if (!v4) continue;
      if ((*v4)[0] == 169 && (*v4)[1] == 254) continue;  // link-local
      char text[16];
      std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
      return text;
    }
  }
  return "";
}

std::string networkIP() {
  Result<std::vector<platform::NetworkInterface>> interfaces = platform::ListInterfaces();
  if (!interfaces) return "";
  return ChooseNetworkIP(*interfaces);
}

}  // namespace linetally::shell
