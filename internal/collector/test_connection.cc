#include "internal/collector/test_connection.h"

#include <chrono>

#include "internal/collector/collector.h"
#include "plugins/lomadata/device_type.h"

namespace linetally::collector {
namespace {

lomadata::PollResult pollOnce(DeviceLink& link, const std::string& device_ip,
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
  return link.Poll(config, "test-" + device_ip, commands);
}

// True when the device answered, but not with a frame the poll reads (a
// parse error): a device that wants checksums answers a command without one
// with a bare NAK, and a device of another type answers with a frame of
// another layout or field count, or a NAK. A device that could not be
// reached or did not answer at all is not tried again.
bool answeredUnreadably(const lomadata::PollResult& result) {
  return !result.Success && result.Error.has_value() && result.Error->Type == lomadata::kErrorParse;
}

// Follows the message of an unreadable answer: the usual cause is a device
// of another type than the one chosen.
constexpr char kDeviceTypeHint[] = ". Check that the device type is right.";

}  // namespace

Status TestConnection(const std::string& device_ip, int port, const std::string& device_type) {
  bool checksum = false;
  return TestConnection(device_ip, port, device_type, &checksum);
}

Status TestConnection(const std::string& device_ip, int port, const std::string& device_type,
                      bool* checksum, DeviceLink& link) {
  const lomadata::DeviceType& type = lomadata::DeviceTypeFor(device_type);
  *checksum = type.checksum_default;
  const std::string address = DeviceAddress(device_ip, type.PortOrDefault(port));
  std::vector<lomadata::CommandConfig> commands = type.commands();

  lomadata::PollResult result = pollOnce(link, device_ip, address, commands, type.checksum_default);
  if (type.checksum_settable && answeredUnreadably(result)) {
    lomadata::PollResult other_way =
        pollOnce(link, device_ip, address, commands, !type.checksum_default);
    if (other_way.Success) {
      *checksum = !type.checksum_default;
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
  std::string message = "could not communicate with device at " + address + ": " + error.Message;
  if (answeredUnreadably(result)) message += kDeviceTypeHint;
  return Fail(std::move(message));
}

}  // namespace linetally::collector
