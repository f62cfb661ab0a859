// Fuzz target: the body of a connect request (POST /api/device).
//
// The input is the body. A body that decodes is written back as JSON and
// must decode to the same request: decoding keeps nothing the body did not
// say and loses nothing the writer can say. Anything after the first JSON
// value is not read, so the same body with bytes appended decodes alike.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json_writer.h"
#include "internal/handlers/device_request.h"

namespace {

using linetally::handlers::DecodeDeviceRequest;
using linetally::handlers::DeviceRequest;

[[noreturn]] void fault(const char* what, std::string_view body) {
  std::fprintf(stderr, "connect body fault: %s\nbody (%zu bytes): %.*s\n", what, body.size(),
               static_cast<int>(body.size()), body.data());
  std::abort();
}

std::string encode(const DeviceRequest& request) {
  std::string out;
  linetally::JsonWriter w(&out);
  w.BeginObject();
  w.Key("ip");
  w.String(request.IP);
  w.Key("device_type");
  w.String(request.DeviceType);
  w.Key("port");
  w.Int(request.Port);
  w.EndObject();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<DeviceRequest> request = DecodeDeviceRequest(body);
  (void)linetally::handlers::TrimSpace(body);
  if (!request) return 0;

  const std::string tails[] = {"}", " {\"ip\":7}", "\xff", "\"", "null"};
  for (const std::string& tail : tails) {
    std::string longer = std::string(body) + tail;
    std::optional<DeviceRequest> extended = DecodeDeviceRequest(longer);
    if (!extended || extended->IP != request->IP || extended->DeviceType != request->DeviceType ||
        extended->Port != request->Port) {
      fault("bytes after the first value change the request", longer);
    }
  }

  std::string encoded = encode(*request);
  std::optional<DeviceRequest> again = DecodeDeviceRequest(encoded);
  if (!again) fault("a written request does not decode", encoded);
  if (again->IP != request->IP || again->DeviceType != request->DeviceType ||
      again->Port != request->Port) {
    fault("decode -> write -> decode changes the request", body);
  }
  return 0;
}
