// The webhook sender: posts each notification's JSON document to the URL of
// the workstation's notification settings with libcurl: one attempt bounded
// by the settings' attempt_timeout, redirects not followed (a redirect is a
// failure), TLS certificates and host names verified, http and https only,
// the secret header's value never logged. Without libcurl in the build it
// fails with "not built with notifications".
//
// Thread-safety: a sender is used by one thread at a time.

#ifndef LINETALLY_INTERNAL_NOTIFY_WEBHOOK_H_
#define LINETALLY_INTERNAL_NOTIFY_WEBHOOK_H_

#include <memory>

#include "internal/base/error.h"
#include "internal/notify/notifier.h"
#include "internal/notify/settings.h"

namespace linetally::notify {

// Whether this build can send notifications (libcurl was found).
bool NotificationsBuilt();

Result<std::unique_ptr<Sender>> NewWebhookSender(const WebhookSettings& settings);

}  // namespace linetally::notify

#endif  // LINETALLY_INTERNAL_NOTIFY_WEBHOOK_H_
