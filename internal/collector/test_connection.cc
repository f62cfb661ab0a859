#include "internal/collector/test_connection.h"

#include <chrono>

#include "internal/base/device_port.h"
#include "internal/collector/collector.h"

namespace linetally::collector {
namespace {

lomadata::PollResult PollOnce(DeviceLink& link, const std::string& deviceIP,
                              const std::string& address,
                              const std::vector<lomadata::CommandConfig>& commands, bool checksum) {
  lomadata::ConnectionConfig config;
  config.Address = address;
  config.Timeout = std::chrono::seconds(5);
  config.RetryCount = 1;
  config.RetryDelay = std::chrono::seconds(1);
  config.BufferSize = 0;
  config.Checksum = checksum;
  config.SendACK = false;
  return link.Poll(config, "test-" + deviceIP, commands);
}

// True when the device answered, but not with a frame the plain poll reads
// (a parse error): a device that wants checksums answers a command without
// one with a bare NAK. A device that could not be reached or did not answer
// at all is not tried again.
bool MayWantChecksum(const lomadata::PollResult& result) {
  return !result.Success && result.Error.has_value() && result.Error->Type == lomadata::kErrorParse;
}

}  // namespace

Status TestConnection(const std::string& deviceIP, int port, const std::string& deviceType) {
  bool checksum = false;
  return TestConnection(deviceIP, port, deviceType, &checksum);
}

Status TestConnection(const std::string& deviceIP, int port, const std::string& deviceType,
                      bool* checksum, DeviceLink& link) {
  *checksum = false;
  if (port <= 0) port = kDefaultDevicePort;
  const std::string address = DeviceAddress(deviceIP, port);
  std::vector<lomadata::CommandConfig> commands = CommandsForType(deviceType, nullptr);

  lomadata::PollResult result = PollOnce(link, deviceIP, address, commands, false);
  if (!result.Success && deviceType == "cw3" && MayWantChecksum(result)) {
    lomadata::PollResult with_checksum = PollOnce(link, deviceIP, address, commands, true);
    if (with_checksum.Success) {
      *checksum = true;
      return Ok();
    }
  }

  if (result.Success) return Ok();
  if (!result.Error.has_value()) return Fail("could not reach device at " + address);
  const lomadata::PollError& error = *result.Error;
  if (error.Type == lomadata::kErrorConnectionRefused) {
    return Fail("connection refused at " + address +
                ". Check that the device is powered on and the port matches its network settings");
  }
  if (error.Type == lomadata::kErrorConnectionTimeout) {
    return Fail("connection timed out reaching " + address +
                ". Make sure your computer is on the same network as the device and the IP "
                "address is correct");
  }
  return Fail("could not communicate with device at " + address + ": " + error.Message);
}

}  // namespace linetally::collector
