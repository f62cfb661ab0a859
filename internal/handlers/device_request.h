// The body of the connect request, {"ip": "...", "device_type": "...",
// "port": 10010}, and its decoding: member names are matched without regard
// to letter case (a later duplicate wins), other members are ignored, null
// leaves a member empty, a member of another type makes the body invalid,
// and anything after the first JSON value is ignored (a browser or script may
// send more than one value, or a line end and more). Thread-safe.

#ifndef LINETALLY_INTERNAL_HANDLERS_DEVICE_REQUEST_H_
#define LINETALLY_INTERNAL_HANDLERS_DEVICE_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linetally::handlers {

struct DeviceRequest {
  std::string IP;
  std::string DeviceType;
  int64_t Port = 0;
};

// Nothing when the body does not start with a valid request (empty,
// malformed JSON, not an object, a member of the wrong type). The JSON
// literal null gives an empty request.
std::optional<DeviceRequest> DecodeDeviceRequest(std::string_view body);

// `s` without white space at either end: ASCII white space and every other
// Unicode white space character (no-break space, ideographic space, ...), as
// a pasted or typed address may carry them.
std::string_view TrimSpace(std::string_view s);

// Where a connect request points: the host as it is recorded and shown
// (an IPv6 literal without its brackets) and the port to test and poll
// (0 or less: the default port).
struct DeviceTarget {
  std::string host;
  int64_t Port = 0;
};

// Splits the request's trimmed "ip" and its "port". The "ip" may name a host
// as device_host.h takes it, never dialled to be checked: a full dotted-quad
// IPv4 address or a host name ("192.168.1.50", "line3-cw3"), an IPv6 literal
// with or without brackets
// ("fe80::1", "[fe80::1]"), or either with a port ("192.168.1.50:10020",
// "[fe80::1]:10020"); a port written there is used when `port` is 0 or less.
// Nothing when the host is not one of those forms (a shorthand IPv4 form
// such as "127.1" included), when the text names a port that is not a number
// from 1 to 65535, or names a port while `port` is above 0 as well.
std::optional<DeviceTarget> ParseDeviceTarget(std::string_view ip, int64_t port);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_DEVICE_REQUEST_H_
