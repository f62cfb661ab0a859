// The webhook's settings and the sender that posts to it.
//
// Where notifications go is set only on the workstation itself, in the
// state directory's "notifications.json" (no route of the API changes it,
// so that nobody on the network can aim the program's requests at another
// machine):
//   {"webhook_url":"https://chat.plant.example/hooks/line3",
//    "secret_header":"X-Line-Secret",          (optional)
//    "secret_file":"C:\\ProgramData\\...\\webhook-secret.txt"}  (optional)
// The secret is the first line of its file, sent as the header's value and
// never logged. A missing file: no webhook. A damaged one: no webhook, and
// the settings' problem says why.
//
// NewWebhookSender posts with libcurl: one attempt bounded by
// kAttemptTimeout, redirects not followed (a redirect is a failure), TLS
// certificates and host names verified, http and https only. Without
// libcurl in the build it fails with "not built with notifications".
//
// Thread-safety: the settings are plain values; a sender is used by one
// thread at a time.

#ifndef LINETALLY_INTERNAL_NOTIFY_WEBHOOK_H_
#define LINETALLY_INTERNAL_NOTIFY_WEBHOOK_H_

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/notify/notifier.h"

namespace linetally::notify {

inline constexpr char kNotificationFileName[] = "notifications.json";
// One attempt, connection included: a receiver that answers after minutes
// must not hold the queue.
inline constexpr std::chrono::seconds kAttemptTimeout{10};
inline constexpr std::chrono::seconds kConnectTimeout{5};
// A settings file or secret larger than this is not one.
inline constexpr size_t kMaxSettingsBytes = 16 * 1024;

struct WebhookSettings {
  std::string url;            // empty: no webhook
  std::string secret_header;  // empty: none
  std::string secret;         // the secret file's first line
  // Bound of one attempt (tests shorten it).
  std::chrono::milliseconds attempt_timeout = kAttemptTimeout;
};

// Reads `<state_dir>/notifications.json`: empty settings when it is
// missing; an error ("notifications.json: webhook_url must start with
// http:// or https://") when it cannot be used.
Result<WebhookSettings> LoadWebhookSettings(const std::string& state_dir);

// Whether this build can send notifications.
bool NotificationsBuilt();

Result<std::unique_ptr<WebhookSender>> NewWebhookSender(const WebhookSettings& settings);

}  // namespace linetally::notify

#endif  // LINETALLY_INTERNAL_NOTIFY_WEBHOOK_H_
