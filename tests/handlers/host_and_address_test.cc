// The checks of what a request names: the Host of a POST (this machine or
// not) and the device address of a connect request.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/handlers/device_request.h"
#include "internal/handlers/host_check.h"

namespace linetally::handlers {
namespace {

// HostNamesThisMachine accepts loopback in any written form: the whole 127 range, ::1 and
// IPv4-mapped forms. It also accepts localhost and names under it, the listed addresses, and the
// host name in any case, bare or under .local, each with or without a port. Names that merely
// start with a local name are refused.
TEST(HostNamesThisMachine, Table) {
  LocalNames local;
  local.addresses = {{192, 168, 1, 20},
                     {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}};
  local.host_name = "Line3-PC";
  const struct {
    const char* host;
    bool local;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},
      {"127.10.20.30:8080", true},
      {"[::1]:8080", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {"localhost.:8080", true},
      {"app.localhost:8080", true},
      {"192.168.1.20:8080", true},  // the network URL phones use
      {"[::ffff:192.168.1.20]:8080", true},
      {"[fe80::211:22ff:fe33:4455]:8080", true},
      {"line3-pc:8080", true},
      {"Line3-PC.local:8080", true},
      {"evil.example:8080", false},
      {"evil.example", false},
      {"192.168.1.21:8080", false},
      {"10.0.0.1", false},
      {"[fe80::1]:8080", false},
      {"line3-pc.evil.example", false},
      {"localhost.evil.example", false},
      {"", false},
      {":8080", false},
      {"[::1", false},
      {"[::1]x", false},
      {"::1", false},  // an IPv6 address in Host is always bracketed
      {"127.0.0.1.evil.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostNamesThisMachine(c.host, local), c.local) << c.host;
  }
  // With no addresses or host name given, the bare host name no longer counts as local.
  EXPECT_FALSE(HostNamesThisMachine("line3-pc", LocalNames{}));
}

// The port comes either from the ip text or from the argument. When the text has no port, 0 and -1
// pass through. A port in the text is taken only when the argument is 0 or -1, so a second port is
// refused even when it is the same. A text port must be 1 to 65535 with no sign, and brackets may
// hold only IPv6. A NUL, tab, space, DEL or line feed anywhere refuses the whole address.
TEST(ParseDeviceTarget, Table) {
  const struct {
    std::string ip;
    int64_t port;
    std::optional<std::string> host;  // nothing: "invalid ip address"
    int64_t want_port;
  } cases[] = {
      {"192.168.1.50", 0, "192.168.1.50", 0},
      {"192.168.1.50", 10020, "192.168.1.50", 10020},
      {"line3-cw3", -1, "line3-cw3", -1},
      {"192.168.1.50:10020", 0, "192.168.1.50", 10020},
      {"192.168.1.50:10020", -1, "192.168.1.50", 10020},
      {"192.168.1.50:10020", 10010, std::nullopt, 0},
      {"192.168.1.50:10020", 10020, std::nullopt, 0},
      {"::1", 0, "::1", 0},
      {"fe80::1", 10020, "fe80::1", 10020},
      {"[::1]", 0, "::1", 0},
      {"[::1]:10020", 0, "::1", 10020},
      {"[::1]:10020", 5, std::nullopt, 0},
      {"[::1]10020", 0, std::nullopt, 0},
      {"[::1", 0, std::nullopt, 0},
      {"[127.0.0.1]", 0, std::nullopt, 0},
      {"[]", 0, std::nullopt, 0},
      {"192.168.1.50:", 0, std::nullopt, 0},
      {"192.168.1.50:0", 0, std::nullopt, 0},
      {"192.168.1.50:65536", 0, std::nullopt, 0},
      {"192.168.1.50:+1", 0, std::nullopt, 0},
      {"192.168.1.50:x", 0, std::nullopt, 0},
      {":10020", 0, std::nullopt, 0},
      {std::string("127.0.0.1\0evil", 14), 0, std::nullopt, 0},
      {"127.0.0.1\tevil", 0, std::nullopt, 0},
      {"127.0.0.1 evil", 0, std::nullopt, 0},
      {"127.0.0.1\x7f", 0, std::nullopt, 0},
      {"127.0.0.1\n", 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::optional<DeviceTarget> target = ParseDeviceTarget(c.ip, c.port);
    ASSERT_EQ(target.has_value(), c.host.has_value()) << c.ip;
    if (!target) continue;
    EXPECT_EQ(target->host, *c.host) << c.ip;
    EXPECT_EQ(target->Port, c.want_port) << c.ip;
  }
}

}  // namespace
}  // namespace linetally::handlers
