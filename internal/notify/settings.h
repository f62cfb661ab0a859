// Where alarm notifications go: the webhook and the e-mail relay, set only
// on the workstation itself, in the state directory's "notifications.json"
// (or through the settings route, which serves the workstation's own
// loopback address only), so that nobody on the network can aim the
// program's requests at another machine:
//   {"webhook_url":"https://chat.plant.example/hooks/line3",
//    "secret_header":"X-Line-Secret",                   (optional)
//    "secret_file":"C:\\ProgramData\\...\\webhook-secret.txt",  (with the header)
//    "smtp_host":"relay.plant.example", "smtp_port":587,
//    "smtp_user":"linetally",                           (optional: no login)
//    "smtp_password_file":"...\\smtp-password.txt",     (optional, see below)
//    "smtp_ca_file":"...\\plant-ca.pem",                (optional: the system's CAs)
//    "mail_from":"linetally@plant.example",
//    "mail_to":["qa@plant.example","line3@plant.example"]}
// A secret is the first line of its file and is never logged or shown. The
// relay's password comes from smtp_password_file or, without one, from the
// environment variable LINETALLY_SMTP_PASSWORD. A missing file: no
// notifications. A damaged one: none either, and its problem says why.
//
// Thread-safety: plain values and functions.

#ifndef LINETALLY_INTERNAL_NOTIFY_SETTINGS_H_
#define LINETALLY_INTERNAL_NOTIFY_SETTINGS_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace linetally::notify {

inline constexpr char kNotificationFileName[] = "notifications.json";
inline constexpr char kSmtpPasswordVariable[] = "LINETALLY_SMTP_PASSWORD";
// Where secrets set from the page are kept, in the state directory.
inline constexpr char kWebhookSecretFileName[] = "webhook-secret.txt";
inline constexpr char kSmtpPasswordFileName[] = "smtp-password.txt";
// One attempt, connection included: a receiver or relay that answers after
// minutes must not hold the queue.
inline constexpr std::chrono::seconds kAttemptTimeout{10};
inline constexpr std::chrono::seconds kConnectTimeout{5};
// A settings file or secret larger than this is not one.
inline constexpr size_t kMaxSettingsBytes = 16 * 1024;
// Recipients of one alarm e-mail: a team's list, not a mailing list.
inline constexpr size_t kMaxRecipients = 20;
// The submission port, where relays offer STARTTLS.
inline constexpr int kDefaultSmtpPort = 587;

struct WebhookSettings {
  std::string url;            // empty: no webhook
  std::string secret_header;  // empty: none
  std::string secret;         // the secret file's first line
  std::string secret_file;
  // Bound of one attempt (tests shorten it).
  std::chrono::milliseconds attempt_timeout = kAttemptTimeout;
};

struct MailSettings {
  std::string host;  // empty: no e-mail
  int port = kDefaultSmtpPort;
  std::string user;  // empty: the relay takes mail without a login
  std::string password;
  std::string password_file;  // empty: the password comes from the environment
  std::string ca_file;        // empty: the system's certificate authorities
  std::string from;
  std::vector<std::string> to;
  std::chrono::milliseconds attempt_timeout = kAttemptTimeout;
};

struct NotificationSettings {
  WebhookSettings webhook;
  MailSettings mail;
};

// Reads `<state_dir>/notifications.json` and the secrets it names: empty
// settings when it is missing; an error ("notifications.json: webhook_url
// must start with http:// or https://") when it cannot be used.
Result<NotificationSettings> LoadNotificationSettings(const std::string& state_dir);

// Reads settings from `text` (the file's form) without their secrets; the
// error says what is wrong ("smtp_port must be between 1 and 65535").
Result<NotificationSettings> ParseNotificationSettings(std::string_view text);

// Read the secrets the settings name into them: the webhook's secret file;
// the relay's password file or environment variable (when a user is set).
Status ReadWebhookSecret(WebhookSettings* settings);
Status ReadMailPassword(MailSettings* settings);

// A change of the settings from the workstation's own page: `body` holds
// any of the file's keys except the files of secrets, plus the new secrets
// themselves ("webhook_secret", "smtp_password"; absent or empty: kept).
// Gives `current` with the change made and checked (the same texts as the
// file's checks, without the file's name), and the new secrets, whose files
// become kWebhookSecretFileName and kSmtpPasswordFileName in `state_dir`
// (the caller writes them). A secret header or login taken away takes its
// secret with it.
struct SettingsChange {
  NotificationSettings settings;
  std::string webhook_secret;  // empty: unchanged
  std::string smtp_password;   // empty: unchanged
};
Result<SettingsChange> ApplySettingsChange(const NotificationSettings& current,
                                           std::string_view body, const std::string& state_dir);

// The file's form of `settings` (secrets left out: only their files).
std::string SerializeNotificationSettings(const NotificationSettings& settings);

// Whether `address` is a plain mail address ("qa@plant.example"): one @,
// no spaces, brackets, commas or control characters.
bool IsMailAddress(std::string_view address);

}  // namespace linetally::notify

#endif  // LINETALLY_INTERNAL_NOTIFY_SETTINGS_H_
