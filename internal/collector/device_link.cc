/*
 * Gives the program its real DeviceLink, which opens a fresh lomadata::Connection for every poll
 * cycle.
 */
#include "internal/collector/device_link.h"

namespace linetally::collector {
namespace {

class TcpLink final : public DeviceLink {
 public:
  lomadata::PollResult Poll(const lomadata::ConnectionConfig& config, std::string_view device_id,
                            const std::vector<lomadata::CommandConfig>& commands) override {
    // Nothing carries over between cycles.
    lomadata::Connection connection = lomadata::NewConnection(config);
    return connection.PollDeviceMulti(device_id, commands);
  }
};

}  // namespace

DeviceLink& TcpDeviceLink() {
  // Built once on first call and never deleted, so the returned reference stays valid until the
  // process exits.
  static TcpLink* const link = new TcpLink();
  return *link;
}

}  // namespace linetally::collector
