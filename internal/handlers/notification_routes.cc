/*
 * Serves the notification settings as a GET that reports them and a POST that changes them, each
 * wrapped so that a peer the injected check rejects gets a 403 before any handler runs. The POST
 * holds a mutex while it applies the body to the current settings, writes any new secrets and then
 * the settings file, and reloads the channels. Both routes answer through writeSettings, so a
 * successful change returns the same JSON a GET would then show. Register's lambdas hold the
 * shared_ptr, which keeps the routes object alive as long as the router keeps its handlers.
 */
#include "internal/handlers/notification_routes.h"

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/handlers/host_check.h"
#include "internal/httpserver/address_counts.h"

namespace linetally::handlers {
namespace {

constexpr char kNotLocal[] =
    "notification settings are open only on the workstation itself (open the page there at "
    "localhost)";

// Secrets and settings files: the workstation's user alone reads them.
constexpr unsigned kPrivateFileMode = 0600;

// The check is copied and the handler moved into the returned closure, and the check runs on the
// raw remote address before the wrapped handler sees the request.
HandlerFunc requireLoopback(const NotificationRoutes::PeerCheck& is_local, HandlerFunc handler) {
  return [is_local, handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (!is_local(r.remote_addr())) {
      WriteTextError(w, 403, kNotLocal);
      return;
    }
    handler(w, r);
  };
}

}  // namespace

bool IsLoopbackPeer(std::string_view peer) {
  std::string address = httpserver::ClientAddress(peer);
  if (address == "[::1]") return true;
  if (address.starts_with("[::ffff:") && address.ends_with("]"))
    address = address.substr(8, address.size() - 9);
  if (!address.starts_with("127.")) return false;
  int dots = 0;
  for (char c : address) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

NotificationRoutes::NotificationRoutes(std::shared_ptr<notify::Channels> channels,
                                       PeerCheck is_local)
    : channels_(std::move(channels)), is_local_(std::move(is_local)) {}

void NotificationRoutes::Register(Router& router,
                                  const std::shared_ptr<NotificationRoutes>& routes) {
  router.Handle("GET /api/notifications",
                requireLoopback(routes->is_local_, [routes](ResponseWriter& w, Request& r) {
                  routes->HandleGet(w, r);
                }));
  // The loopback check wraps the Host check, so a peer from another machine gets the 403 first and
  // only local requests reach RequireLocalHost.
  router.Handle(
      "POST /api/notifications",
      requireLoopback(
          routes->is_local_,
          RequireLocalHost([routes](ResponseWriter& w, Request& r) { routes->HandleChange(w, r); },
                           ErrorForm::kText)));
}

void NotificationRoutes::HandleGet(ResponseWriter& w, Request&) { writeSettings(w); }

void NotificationRoutes::HandleChange(ResponseWriter& w, Request& r) {
  // Held until Reload, so two concurrent changes cannot both start from the same snapshot with the
  // later save silently dropping the earlier change.
  std::lock_guard lock(change_mu_);
  const notify::Channels::Snapshot current = channels_->Current();
  // A damaged file is replaced by the change over the defaults.
  Result<notify::SettingsChange> change =
      notify::ApplySettingsChange(current.settings, r.body(), channels_->state_dir());
  // A refused change returns before anything is written.
  if (!change) {
    WriteTextError(w, 400, change.error().message());
    return;
  }
  // The secrets go only where nobody else can read them; the settings,
  // which name the secrets' files and hold none, stay private where the
  // drive allows.
  auto save = [](Status written) -> Status {
    if (!written) return Fail("failed to save notification settings: " + written.error().message());
    return Ok();
  };
  Status saved = Ok();
  // An empty secret means none was submitted, and its file is left as it is; each secret is stored
  // with a trailing newline.
  if (!change->webhook_secret.empty()) {
    saved = save(platform::WriteSecretFile(change->settings.webhook.secret_file,
                                           change->webhook_secret + "\n"));
  }
  // Each save runs only if the one before succeeded, in the order webhook secret, mail password,
  // settings file.
  if (saved && !change->smtp_password.empty()) {
    saved = save(platform::WriteSecretFile(change->settings.mail.password_file,
                                           change->smtp_password + "\n"));
  }
  if (saved) {
    saved = save(platform::WriteFileAtomic(
        platform::JoinPath(channels_->state_dir(), notify::kNotificationFileName),
        notify::SerializeNotificationSettings(change->settings), kPrivateFileMode));
  }
  if (!saved) {
    log::Error("save notification settings", {{"error", saved.error()}});
    WriteTextError(w, 500, saved.error().message());
    return;
  }
  // Only "set" or "off" and whether a new secret came are logged, never the URL, host or secrets
  // themselves.
  log::Info("notification settings changed",
            {{"webhook", change->settings.webhook.url.empty() ? "off" : "set"},
             {"email", change->settings.mail.host.empty() ? "off" : "set"},
             {"new_secret", !change->webhook_secret.empty() || !change->smtp_password.empty()}});
  // Reload comes before writeSettings, so the answer reads the snapshot that includes the saved
  // change.
  channels_->Reload();
  writeSettings(w);
}

void NotificationRoutes::writeSettings(ResponseWriter& w) {
  const notify::Channels::Snapshot s = channels_->Current();
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("settings");
  // Any file state other than none or read is reported as "damaged".
  json.String(s.file == notify::SettingsFileState::kNone   ? "none"
              : s.file == notify::SettingsFileState::kRead ? "read"
                                                           : "damaged");
  json.Key("settings_problem");
  if (s.problem.empty()) {
    json.Null();
  } else {
    json.String(s.problem);
  }
  const notify::WebhookSettings& hook = s.settings.webhook;
  const notify::MailSettings& mail = s.settings.mail;
  json.Key("webhook_url");
  json.String(hook.url);
  json.Key("secret_header");
  json.String(hook.secret_header);
  json.Key("webhook_secret");
  json.String(s.webhook_secret_set ? "set" : "not set");
  json.Key("smtp_host");
  json.String(mail.host);
  json.Key("smtp_port");
  json.Int(mail.port);
  json.Key("smtp_user");
  json.String(mail.user);
  json.Key("smtp_password");
  // Checked in this order: a password that is not set is "not set" even if the environment flag is
  // true.
  json.String(!s.mail_password_set               ? "not set"
              : s.mail_password_from_environment ? "from the environment"
                                                 : "set");
  json.Key("smtp_ca_file");
  json.String(mail.ca_file);
  json.Key("mail_from");
  json.String(mail.from);
  json.Key("mail_to");
  json.BeginArray();
  for (const std::string& to : mail.to) json.String(to);
  json.EndArray();
  json.Key("channels");
  // Channels writes its own state as the value of this key, inside the same object.
  channels_->WriteState(json);
  json.EndObject();
  writeJSON(w, 200, body);
}

}  // namespace linetally::handlers
