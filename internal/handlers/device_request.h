// The body of the connect request, {"ip": "...", "device_type": "...",
// "port": 10010}, and its decoding: member names are matched without regard
// to letter case (a later duplicate wins), other members are ignored, null
// leaves a member empty, a member of another type makes the body invalid,
// and anything after the first JSON value is ignored. Thread-safe.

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

// Nothing when the body is not a valid request (empty, malformed JSON, not
// an object, a member of the wrong type). The JSON literal null gives an
// empty request.
std::optional<DeviceRequest> DecodeDeviceRequest(std::string_view body);

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_DEVICE_REQUEST_H_
