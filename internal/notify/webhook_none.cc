// The webhook sender of a build without libcurl.

#include "internal/notify/webhook.h"

namespace linetally::notify {

bool NotificationsBuilt() { return false; }

Result<std::unique_ptr<WebhookSender>> NewWebhookSender(const WebhookSettings&) {
  return Fail("not built with notifications");
}

}  // namespace linetally::notify
