// Publisher::Start of a build without an MQTT client library.

#include "internal/mqtt/publisher.h"

namespace linetally::mqtt {

Result<std::unique_ptr<Publisher>> Publisher::Start(const Options&, std::function<void()>) {
  return Fail("not built with MQTT support");
}

}  // namespace linetally::mqtt
