#include "internal/collector/test_connection.h"

#include <chrono>

#include "internal/collector/collector.h"
#include "plugins/lomadata/connection.h"

namespace linetally::collector {

Status TestConnection(const std::string& deviceIP, int port, const std::string& deviceType) {
  if (port <= 0) port = lomadata::DefaultDevicePort;
  const std::string address = DeviceAddress(deviceIP, port);
  std::vector<lomadata::CommandConfig> commands = CommandsForType(deviceType, nullptr);

  lomadata::ConnectionConfig config;
  config.Address = address;
  config.Timeout = std::chrono::seconds(5);
  config.RetryCount = 1;
  config.RetryDelay = std::chrono::seconds(1);
  config.BufferSize = 0;
  config.Checksum = false;
  config.SendACK = false;
  lomadata::Connection connection = lomadata::NewConnection(config);
  lomadata::PollResult result = connection.PollDeviceMulti("test-" + deviceIP, commands);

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
