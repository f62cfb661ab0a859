/*
 * Sets up the webhook and e-mail channels from the settings file in the state directory and swaps
 * them in as a pair. Reload reads the file and secrets and builds senders and notifiers while
 * holding only reload_mu_. It then exchanges the channels and snapshot under mu_, and last stops
 * the old notifiers and moves their pending messages into the new ones. Notify and WriteState take
 * only mu_. Stop shares reload_mu_ with Reload, so notifier pointers it reads under mu_ stay valid
 * while it stops them.
 */
#include "internal/notify/channels.h"

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/notify/mail.h"
#include "internal/notify/webhook.h"

namespace linetally::notify {
Channels::Channels(Clock* clock, std::string state_dir)
    : clock_(clock), state_dir_(std::move(state_dir)) {
  // Both channels report this reason until the first Reload replaces them.
  webhook_.off_reason = "not started";
  mail_.off_reason = "not started";
}

// Stopping first means no send attempt is still running on a sender while members are being
// destroyed.
Channels::~Channels() { Stop(); }

void Channels::Reload() {
  // This is held for the whole call, so a concurrent Stop or second Reload cannot stop or swap
  // channels partway through.
  std::lock_guard reload(reload_mu_);
  Snapshot snapshot;
  Channel webhook;
  Channel mail;
  NotificationSettings settings;
  bool parsed = false;
  if (!NotificationsBuilt()) {
    webhook.off_reason = mail.off_reason = "not built with notifications";
  } else {
    Result<std::string> text =
        platform::ReadFile(platform::JoinPath(state_dir_, kNotificationFileName));
    // A missing file gives state kNone with no problem, so nothing is logged and neither channel
    // gets a sender.
    if (!text && IsNotFound(text.error())) {
      snapshot.file = SettingsFileState::kNone;
    } else if (!text) {
      snapshot.file = SettingsFileState::kDamaged;
      snapshot.problem = std::string(kNotificationFileName) + ": " + text.error().message();
    } else if (Result<NotificationSettings> read = ParseNotificationSettings(*text); !read) {
      snapshot.file = SettingsFileState::kDamaged;
      snapshot.problem = read.error().message();
    } else {
      snapshot.file = SettingsFileState::kRead;
      settings = std::move(*read);
      parsed = true;
    }
    // Only the two damaged branches fill problem, so this switches both channels off with one
    // shared reason.
    if (!snapshot.problem.empty()) {
      snapshot.problem += "; no notifications are sent";
      log::Error("alarm notifications", {{"error", snapshot.problem}});
      webhook.off_reason = mail.off_reason = "the settings file is damaged";
    }
  }
  if (parsed) {
    // The copy is made before ReadWebhookSecret and ReadMailPassword are handed `settings`, so
    // anything they write there stays out of the snapshot.
    snapshot.settings = settings;
    snapshot.webhook_secret_set = !settings.webhook.secret_file.empty();
    // The password counts as set whenever a user is named; the mail branch below clears this if
    // the password cannot then be read.
    snapshot.mail_password_set = !settings.mail.user.empty();
    snapshot.mail_password_from_environment =
        !settings.mail.user.empty() && settings.mail.password_file.empty();
    // Each channel is set up apart: a secret that cannot be read turns off
    // its own channel only.
    if (settings.webhook.url.empty()) {
      webhook.off_reason = "no webhook set";
    } else if (Status read = ReadWebhookSecret(&settings.webhook); !read) {
      webhook.off_reason = read.error().message();
      webhook.trouble = true;
    } else if (Result<std::unique_ptr<Sender>> sender = NewWebhookSender(settings.webhook);
               !sender) {
      webhook.off_reason = sender.error().message();
      webhook.trouble = true;
    } else {
      webhook.sender = std::move(*sender);
    }
    if (settings.mail.host.empty()) {
      mail.off_reason = "no smtp_host set";
    } else if (Status read = ReadMailPassword(&settings.mail); !read) {
      mail.off_reason = read.error().message();
      mail.trouble = true;
      snapshot.mail_password_set = false;
    } else if (Result<std::unique_ptr<Sender>> sender = NewMailSender(settings.mail); !sender) {
      mail.off_reason = sender.error().message();
      mail.trouble = true;
    } else {
      mail.sender = std::move(*sender);
    }
    if (webhook.trouble) log::Error("alarm webhook off", {{"error", webhook.off_reason}});
    if (mail.trouble) log::Error("alarm e-mail off", {{"error", mail.off_reason}});
  }
  // The notifier keeps a raw pointer to the sender, and both live in the same Channel, which is
  // moved as one.
  if (webhook.sender)
    webhook.notifier = std::make_unique<Notifier>(webhook.sender.get(), clock_, "webhook");
  if (mail.sender) mail.notifier = std::make_unique<Notifier>(mail.sender.get(), clock_, "e-mail");

  Channel old_webhook;
  Channel old_mail;
  {
    // The exchange happens under mu_, so Notify and WriteState see either the old pair or the new
    // pair, never one of each.
    std::lock_guard lock(mu_);
    old_webhook = std::move(webhook_);
    old_mail = std::move(mail_);
    webhook_ = std::move(webhook);
    mail_ = std::move(mail);
    snapshot_ = std::move(snapshot);
    if (webhook_.notifier) webhook_.notifier->Start();
    if (mail_.notifier) mail_.notifier->Start();
    log::Info("alarm notifications", {{"webhook", webhook_.notifier ? "on" : "off"},
                                      {"email", mail_.notifier ? "on" : "off"}});
  }
  // What the old channels still held goes out through the new ones.
  auto carry = [this](Channel& old, Channel Channels::* now, const char* name) {
    if (!old.notifier) return;
    // The old queue is stopped before its remaining messages are taken, so it sends nothing more
    // while they move.
    old.notifier->Stop();
    std::vector<std::string> pending = old.notifier->TakePending();
    if (pending.empty()) return;
    std::lock_guard lock(mu_);
    Channel& channel = this->*now;
    // The channel was turned off by this Reload, for example because the webhook URL was removed,
    // so its pending messages are dropped and counted in the warning.
    if (!channel.notifier) {
      log::Warn("alarm notifications dropped: channel turned off",
                {{"channel", name}, {"count", static_cast<int64_t>(pending.size())}});
      return;
    }
    for (std::string& message : pending) channel.notifier->Enqueue(std::move(message));
  };
  // old_webhook and old_mail, with their stopped notifiers and senders, are destroyed when Reload
  // returns, after the carry.
  carry(old_webhook, &Channels::webhook_, "webhook");
  carry(old_mail, &Channels::mail_, "e-mail");
}

void Channels::Stop() {
  std::lock_guard reload(reload_mu_);
  // Stopped outside mu_: an attempt under way may take its bound to end,
  // and Notify and WriteState must not wait for it.
  Notifier* webhook = nullptr;
  Notifier* mail = nullptr;
  {
    std::lock_guard lock(mu_);
    webhook = webhook_.notifier.get();
    mail = mail_.notifier.get();
  }
  if (webhook) webhook->Stop();
  if (mail) mail->Stop();
}

// Holding mu_ stops a Reload from replacing a notifier between the check and the Enqueue.
void Channels::Notify(const std::string& webhook_body, const std::string& mail_item) {
  std::lock_guard lock(mu_);
  if (webhook_.notifier) webhook_.notifier->Enqueue(webhook_body);
  if (mail_.notifier) mail_.notifier->Enqueue(mail_item);
}

void Channels::writeChannel(JsonWriter& json, const Channel& channel, const char* name,
                            std::string* errors) const {
  json.BeginObject();
  json.Key("state");
  if (!channel.notifier) {
    json.String("off");
    json.Key("reason");
    json.String(channel.off_reason);
    json.EndObject();
    // Only a channel turned off because its settings failed adds to the page error; "no webhook
    // set" does not. An unreadable password with no file problem gives "alarm e-mail off:
    // <reason>", and with a file problem gives "<problem>; alarm e-mail off: <reason>".
    if (channel.trouble)
      *errors += (errors->empty() ? "alarm " : "; alarm ") + std::string(name) +
                 " off: " + channel.off_reason;
    return;
  }
  const NotifierState state = channel.notifier->State();
  json.String("on");
  json.Key("pending");
  json.Int(static_cast<int64_t>(state.pending));
  json.Key("sent");
  json.Int(static_cast<int64_t>(state.sent));
  json.Key("failed");
  json.Int(static_cast<int64_t>(state.failed));
  json.Key("dropped");
  json.Int(static_cast<int64_t>(state.dropped));
  json.Key("error");
  if (state.error.empty()) {
    json.Null();
  } else {
    json.String(state.error);
    *errors += (errors->empty() ? "" : "; ") + state.error;
  }
  json.EndObject();
}

void Channels::WriteState(JsonWriter& json) const {
  std::lock_guard lock(mu_);
  // The combined text starts with the file's problem, so that problem comes first.
  std::string errors = snapshot_.problem;
  json.BeginObject();
  json.Key("webhook");
  writeChannel(json, webhook_, "webhook", &errors);
  json.Key("email");
  writeChannel(json, mail_, "e-mail", &errors);
  json.Key("settings_problem");
  if (snapshot_.problem.empty()) {
    json.Null();
  } else {
    json.String(snapshot_.problem);
  }
  json.Key("error");
  if (errors.empty()) {
    json.Null();
  } else {
    json.String(errors);
  }
  json.EndObject();
}

Channels::Snapshot Channels::Current() const {
  std::lock_guard lock(mu_);
  // The caller gets a copy taken under mu_, so it can keep using it after a later Reload.
  return snapshot_;
}

}  // namespace linetally::notify
