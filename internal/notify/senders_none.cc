// The senders of a build without libcurl.

#include "internal/notify/mail.h"
#include "internal/notify/webhook.h"

namespace linetally::notify {

bool NotificationsBuilt() { return false; }

Result<std::unique_ptr<Sender>> NewWebhookSender(const WebhookSettings&) {
  return Fail("not built with notifications");
}

Result<std::unique_ptr<Sender>> NewMailSender(const MailSettings&) {
  return Fail("not built with notifications");
}

}  // namespace linetally::notify
