// The connect request as a person and a browser send it: the body's first
// JSON value, the address trimmed of every kind of white space, and the
// address forms that are taken or refused before anything is dialled.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "internal/handlers/device_host.h"
#include "internal/handlers/device_request.h"

namespace linetally::handlers {
namespace {

TEST(DecodeDeviceRequest, OnlyTheFirstJsonValueCounts) {
  const struct {
    std::string body;
    bool decodes;
    std::string ip;  // when it decodes
  } cases[] = {
      {R"({"ip":"a"})", true, "a"},
      {R"({"ip":"a"} trailing words)", true, "a"},
      {R"({"ip":"a"}{"ip":"b"})", true, "a"},
      {R"({"ip":"a"}})", true, "a"},
      {"{\"ip\":\"a\"}\n\"unterminated", true, "a"},
      {"{\"ip\":\"a\"}\xff\xfe", true, "a"},  // invalid UTF-8 after the value
      {" \t\r\n{\"ip\":\"a\"}\n", true, "a"},
      {R"({"ip":"}{","x":["]",{"y":"\"}"}]} [)", true, "}{"},
      {"null", true, ""},
      {"null garbage", true, ""},
      {"nullx", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"{", false, ""},
      {R"({"ip":"a")", false, ""},
      {R"({"ip":"a"])", false, ""},
      {R"({"ip":"a",})", false, ""},
      {"nul", false, ""},
      {"[]", false, ""},
      {R"("ip")", false, ""},
      {"17 {}", false, ""},
      {"x {\"ip\":\"a\"}", false, ""},
      {"\v{\"ip\":\"a\"}", false, ""},  // not JSON white space
      {"\xc2\xa0{\"ip\":\"a\"}", false, ""},
      {R"({"ip":"a"} {"ip":7})", true, "a"},
      {R"({"ip":7} {"ip":"a"})", false, ""},
  };
  for (const auto& c : cases) {
    std::optional<DeviceRequest> request = DecodeDeviceRequest(c.body);
    ASSERT_EQ(request.has_value(), c.decodes) << c.body;
    if (request) {
      EXPECT_EQ(request->IP, c.ip) << c.body;
    }
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {" \t\n\v\f\r127.0.0.1 \r\n", "127.0.0.1"},
      {"\u00a0127.0.0.1\u00a0", "127.0.0.1"},  // no-break space
      {"\u3000127.0.0.1\u3000", "127.0.0.1"},  // ideographic space
      {"\u2000\u2005\u200a127.0.0.1\u2009", "127.0.0.1"},
      {"\u1680x\u1680", "x"},
      {"\u2028x\u2029", "x"},
      {"\u205fx\u202f", "x"},
      {"\u0085x\u0085", "x"},              // next line
      {"\x1c\x1dx", "\x1c\x1dx"},          // separators, not white space
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\ufeffx", "\ufeffx"},
      {"a\u00a0b", "a\u00a0b"},  // inside stays
      {"\u00a0\u3000 ", ""},
      {"", ""},
      {"x\xc2", "x\xc2"},          // a cut sequence stays as it is
      {"\xa0x\xa0", "\xa0x\xa0"},  // a lone continuation byte is no space
      {"\xe3\x80x", "\xe3\x80x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.text), c.want) << c.text;
  }
}

// A host name of labels of the given lengths.
std::string labels(std::initializer_list<size_t> lengths) {
  std::string name;
  for (size_t length : lengths) {
    if (!name.empty()) name += '.';
    name += std::string(length, 'a');
  }
  return name;
}

TEST(IsDeviceHost, TakesWhatAPersonMeansAndRefusesShorthands) {
  const struct {
    std::string host;
    bool taken;
  } cases[] = {
      {"192.168.1.50", true},
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"line3-cw3", true},
      {"LINE3-CW3.plant.local", true},
      {"cw3.local.", true},
      {"qa_station", true},
      {"cw3-2", true},
      {"3com", true},
      {"host.0x10", true},
      {"deadbeef", true},
      {"localhost", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"fe80::1%12", true},
      {"::ffff:192.168.1.50", true},
      {"2001:db8:0:0:0:0:0:1", true},
      {"2001:DB8::8:800:200C:417A", true},
      {"1:2:3:4:5:6:7::", true},
      {"1:2:3:4:5:6::8", true},
      {"::2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {std::string(63, 'a') + ".plant", true},
      {labels({63, 63, 63, 61}), true},  // 253 characters
      // Shorthand and numeric forms the resolver would read as other addresses.
      {"127.1", false},
      {"192.168.1", false},
      {"10.1", false},
      {"10", false},
      {"3232235777", false},
      {"0177.0.0.1", false},
      {"0x7f.0.0.1", false},
      {"0x7f000001", false},
      {"0X7F.1", false},
      {"0x", false},
      {"1.0x10", false},
      {"127.000.000.001", false},
      {"192.168.01.50", false},
      {"256.1.1.1", false},
      {"1.2.3.4.5", false},
      {"1.2.3.", false},
      {"host.123", false},
      // Not a name.
      {"", false},
      {".", false},
      {"-cw3", false},
      {"cw3-", false},
      {"cw3..local", false},
      {".cw3", false},
      {"cw3.local..", false},
      {std::string(64, 'a') + ".plant", false},
      {labels({63, 63, 63, 62}), false},
      {"caf\xc3\xa9", false},
      {"cw3/1", false},
      {"cw3@plant", false},
      // Not IPv6.
      {"1::2::3", false},
      {":::1", false},
      {"12345::1", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:", false},
      {":1", false},
      {"1::2:", false},
      {"g::1", false},
      {"::ffff:127.1", false},
      {"::1.2.3.4:5", false},
      {"fe80::1%", false},
      {"fe80::1%eth 0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDeviceHost(c.host), c.taken) << c.host;
  }
}

TEST(ParseDeviceTarget, RefusesShorthandAddressesWithAndWithoutPort) {
  const struct {
    std::string ip;
    bool taken;
  } cases[] = {
      {"127.1", false},
      {"127.1:10010", false},
      {"192.168.1:10020", false},
      {"[127.1]", false},
      {"[::ffff:127.1]:10020", false},
      {"[1::2::3]", false},
      {"[fe80::1%eth0]:10020", true},
      {"line3-cw3:10020", true},
      {"127.0.0.1:10020", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDeviceTarget(c.ip, 0).has_value(), c.taken) << c.ip;
  }
}

}  // namespace
}  // namespace linetally::handlers
