// Channels are the ways alarm notifications leave the workstation: the
// webhook and e-mail, each with a notifier of its own (queue, retries,
// back-off) over its sender, both set up from the state directory's
// notifications.json. A file that is missing sends nothing; one that is
// damaged or names a secret that cannot be read turns off what it cannot
// set up and keeps its problem for the page, so that nothing else stops.
// Reload reads the file again after the settings route changed it;
// messages still waiting in a channel that stays on carry over.
//
// Thread-safety: every method may be called from any thread; one mutex
// guards the channels, Reload and Stop are serialised by another.

#ifndef LINETALLY_INTERNAL_NOTIFY_CHANNELS_H_
#define LINETALLY_INTERNAL_NOTIFY_CHANNELS_H_

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/json_writer.h"
#include "internal/notify/notifier.h"
#include "internal/notify/settings.h"

namespace linetally::notify {

// How the settings file stood when it was last read.
enum class SettingsFileState { kNone, kRead, kDamaged };

class Channels {
 public:
  // `clock` is shared, not owned, and outlives the channels.
  Channels(Clock* clock, std::string state_dir);
  ~Channels();

  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // Reads the settings file and sets the channels up anew (stopping the
  // old ones: an attempt under way ends within its bound).
  void Reload();
  // Stops both channels; nothing is sent after it returns.
  void Stop();

  // Queues an alarm's notification on each channel that is on: the
  // webhook's JSON document and the e-mail's MailItem.
  void Notify(const std::string& webhook_body, const std::string& mail_item);

  // {"webhook":{"state":"on","pending","sent","failed","dropped","error"}
  // or {"state":"off","reason"}, "email":{...the same...},
  // "settings_problem":null or the file's problem,
  // "error":null or what the page shows: the file's problem, a channel off
  // because its settings could not be used ("alarm e-mail off: ...") and
  // each channel's newest failure ("alarm e-mail not sent: ..."), "; "
  // between}.
  void WriteState(JsonWriter& json) const;

  // The settings as last read, secrets left out (their files are kept),
  // and the file's state and problem: for the settings route.
  struct Snapshot {
    NotificationSettings settings;
    SettingsFileState file = SettingsFileState::kNone;
    std::string problem;
    bool webhook_secret_set = false;
    bool mail_password_set = false;
    bool mail_password_from_environment = false;
  };
  Snapshot Current() const;

  const std::string& state_dir() const { return state_dir_; }

 private:
  // One channel: its sender and notifier, or why it is off.
  struct Channel {
    std::unique_ptr<Sender> sender;
    std::unique_ptr<Notifier> notifier;
    std::string off_reason;
    bool trouble = false;  // off because its settings could not be used
  };

  void writeChannel(JsonWriter& json, const Channel& channel, const char* name,
                    std::string* errors) const;

  Clock* const clock_;
  const std::string state_dir_;
  std::mutex reload_mu_;   // one Reload or Stop at a time
  mutable std::mutex mu_;  // guards the members below
  Channel webhook_;
  Channel mail_;
  Snapshot snapshot_;
};

}  // namespace linetally::notify

#endif  // LINETALLY_INTERNAL_NOTIFY_CHANNELS_H_
