// The Windows platform layer's network calls: the interfaces and their
// addresses, name lookup and address parsing (Winsock).

#include "internal/base/platform_windows.h"

#include <iphlpapi.h>

#include <mutex>

#include "internal/base/platform.h"

namespace linetally::platform {

namespace {

// Winsock is started once, for name lookup and address parsing.
void ensureWinsock() {
  // call_once runs startup a single time, even when lookup and parsing are first called from
  // several threads at once.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

Result<std::vector<NetworkInterface>> ListInterfaces() {
  // The first try uses 16 KiB. On ERROR_BUFFER_OVERFLOW the call writes the size it needs into
  // `size`, and the next attempt resizes to that. There are at most four attempts, covering
  // adapters added between calls.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<NetworkInterface> result;
  // A machine with no adapters yields an empty list, not an error.
  if (rc == ERROR_NO_DATA) return result;
  if (rc != NO_ERROR) return Fail(WinError("route ip+net", "", rc));
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    NetworkInterface iface;
    // FriendlyName is wide text and is converted; AdapterName is already narrow and is used as it
    // stands.
    iface.name =
        adapter->FriendlyName != nullptr ? Narrow(adapter->FriendlyName) : adapter->AdapterName;
    iface.up = adapter->OperStatus == IfOperStatusUp;
    iface.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr) continue;
      // Addresses are kept as raw bytes in network order: 4 for IPv4 and 16 for IPv6. Any other
      // family is skipped.
      if (address->sa_family == AF_INET) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        iface.addresses.emplace_back(bytes, bytes + 4);
      } else if (address->sa_family == AF_INET6) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        iface.addresses.emplace_back(bytes, bytes + 16);
      }
    }
    result.push_back(std::move(iface));
  }
  return result;
}

Result<std::vector<HostAddress>> LookupHost(const std::string& host) {
  ensureWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets alone gives each address once, not once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const int rc = GetAddrInfoW(Widen(host).c_str(), nullptr, &hints, &list);
  // GetAddrInfoW returns the error code itself instead of setting a last-error value.
  if (rc != 0) {
    // The words of the POSIX build for the common outcomes.
    switch (rc) {
      case WSAHOST_NOT_FOUND:
        return Fail("name or service not known");
      case WSATRY_AGAIN:
        return Fail("temporary failure in name resolution");
      case WSANO_DATA:
        return Fail("no address associated with hostname");
      default: {
        std::error_code code(rc, std::system_category());
        return Fail(Error(ErrorCodeText(code), code));
      }
    }
  }
  std::vector<HostAddress> addresses;
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* bytes =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
      // An IPv4 address has no scope, so its scope is 0.
      addresses.push_back(HostAddress{{bytes, bytes + 4}, 0});
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      // The scope id is kept so that a link-local IPv6 address stays usable on its interface.
      addresses.push_back(HostAddress{{bytes, bytes + 16}, sin6->sin6_scope_id});
    }
  }
  // The list is freed only after every address has been copied out of it.
  if (list != nullptr) FreeAddrInfoW(list);
  return addresses;
}

bool ListenReusesAddress() { return false; }

std::optional<std::vector<uint8_t>> ParseIPAddress(const std::string& text) {
  ensureWinsock();
  uint8_t bytes[16];
  // IPv4 is tried first, into a buffer sized for the larger IPv6 form. For "::1" the IPv4 parse
  // fails, and the IPv6 parse then fills all 16 bytes.
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::vector<uint8_t>(bytes, bytes + 4);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return std::vector<uint8_t>(bytes, bytes + 16);
  return std::nullopt;
}

}  // namespace linetally::platform
