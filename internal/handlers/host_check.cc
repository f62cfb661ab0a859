/*
 * Decides whether a request's Host header names this machine, and applies that decision to routes.
 * hostPart strips the port and any IPv6 brackets. An address literal is then parsed with
 * Boost.Asio and compared with loopback and the interface addresses, and any other text is
 * compared with localhost and the host name. One process-wide cache holds the machine's names
 * behind a mutex and refreshes them by age or after a miss. ThisMachineHostCheck and
 * RequireLocalHost both read through that same cache.
 */
#include "internal/handlers/host_check.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/base/platform.h"
#include "internal/handlers/http.h"

namespace linetally::handlers {

namespace {

namespace ip = boost::asio::ip;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host part of a Host header: without the port, an IPv6 address without
// its brackets. Nothing when the text is malformed.
std::optional<std::string_view> hostPart(std::string_view host, bool* bracketed) {
  *bracketed = false;
  // Bracketed form: "[::1]:8080" gives "::1" with bracketed set. Any text after ']' that does not
  // start a port makes the header malformed.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    *bracketed = true;
    return host.substr(1, close - 1);
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    // A second colon outside brackets, as in "::1", is refused rather than split, so a bare IPv6
    // address never matches.
    if (host.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = host.substr(0, colon);
  }
  return host;
}

// Interface addresses that are neither 4 nor 16 bytes give nothing, and the caller skips them.
std::optional<ip::address> rawAddress(const std::vector<uint8_t>& raw) {
  if (raw.size() == 4) {
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), raw.data(), 4);
    return ip::address(ip::address_v4(bytes));
  }
  if (raw.size() == 16) {
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), raw.data(), 16);
    return ip::address(ip::address_v6(bytes));
  }
  return std::nullopt;
}

// An IPv4-mapped IPv6 address as the IPv4 address it carries.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool addressIsLocal(const ip::address& address, const LocalNames& local) {
  const ip::address plain = unmapped(address);
  if (plain.is_loopback()) return true;
  for (const std::vector<uint8_t>& raw : local.addresses) {
    std::optional<ip::address> mine = rawAddress(raw);
    if (!mine) continue;
    // A link-local IPv6 address of an interface compares without its zone.
    if (plain.is_v6() && mine->is_v6()) {
      if (plain.to_v6().to_bytes() == mine->to_v6().to_bytes()) return true;
    } else if (unmapped(*mine) == plain) {
      return true;
    }
  }
  return false;
}

}  // namespace

LocalNames CurrentLocalNames() {
  LocalNames names;
  if (auto interfaces = platform::ListInterfaces(); interfaces) {
    for (platform::NetworkInterface& iface : *interfaces) {
      for (std::vector<uint8_t>& address : iface.addresses) names.addresses.push_back(std::move(address));
    }
  }
  if (auto host = platform::HostName(); host) names.host_name = std::move(*host);
  return names;
}

bool HostNamesThisMachine(std::string_view host, const LocalNames& local) {
  bool bracketed = false;
  std::optional<std::string_view> part = hostPart(host, &bracketed);
  // A header of only a port, such as ":8080", leaves an empty host and is refused.
  if (!part || part->empty()) return false;
  if (bracketed) {
    boost::system::error_code ec;
    ip::address_v6 address = ip::make_address_v6(std::string(*part), ec);
    return !ec && addressIsLocal(ip::address(address), local);
  }
  boost::system::error_code ec;
  ip::address_v4 address = ip::make_address_v4(std::string(*part), ec);
  // A valid IPv4 literal is decided here alone; a non-local address never falls through to the
  // name comparison.
  if (!ec) return addressIsLocal(ip::address(address), local);

  std::string name = lower(*part);
  // A final dot is dropped before comparing, so "LocalHost." matches "localhost".
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  std::string own = lower(local.host_name);
  if (own.ends_with('.')) own.pop_back();
  // With host name "Box", both "box" and "box.local" match. An empty host name matches no name at
  // all.
  return !own.empty() && (name == own || name == own + ".local");
}

namespace {

// How long the machine's names are used before they are looked up again.
constexpr std::chrono::seconds kLocalNamesMaxAge{10};
// A name that is not among them looks them up again at most this often.
constexpr std::chrono::seconds kLocalNamesMissRefresh{1};

class LocalNamesCache {
 public:
  bool Names(std::string_view host) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // The first call always refreshes, so fetched_ is set before it is dereferenced below.
    if (!fetched_ || now - *fetched_ >= kLocalNamesMaxAge) refresh(now);
    if (HostNamesThisMachine(host, names_)) return true;
    // A miss within one second of the last lookup is final. An older miss looks the names up once
    // more and retries, so a newly raised address is found.
    if (now - *fetched_ < kLocalNamesMissRefresh) return false;
    refresh(now);
    return HostNamesThisMachine(host, names_);
  }

 private:
  void refresh(std::chrono::steady_clock::time_point now) {
    names_ = CurrentLocalNames();
    fetched_ = now;
  }

  std::mutex mu_;
  LocalNames names_;
  std::optional<std::chrono::steady_clock::time_point> fetched_;
};

LocalNamesCache& localNames() {
  // Allocated and never deleted, so the cache stays usable even from code that runs during static
  // destruction.
  static LocalNamesCache* cache = new LocalNamesCache();
  return *cache;
}

}  // namespace

std::function<bool(std::string_view host)> ThisMachineHostCheck() {
  return [](std::string_view host) { return localNames().Names(host); };
}

HandlerFunc RequireLocalHost(HandlerFunc handler, ErrorForm error_form) {
  return [handler = std::move(handler), error_form](ResponseWriter& w, Request& r) {
    std::optional<std::string_view> host = r.Header("Host");
    // A request with no Host header passes unchecked; only a Host that fails the shared cache's
    // test is refused.
    if (host && !localNames().Names(*host)) {
      if (error_form == ErrorForm::kJson) {
        WriteJsonError(w, 403, "cross-origin request refused");
      } else {
        WriteTextError(w, 403, "cross-origin request refused");
      }
      return;
    }
    handler(w, r);
  };
}

}  // namespace linetally::handlers
