/*
 * Connects the MQTT command-line options to a publisher and feeds it from three sources: the
 * store's append hook for events, the API handler's check records and states, and the alarms.
 * StartMqttMirror comes first; MirrorChecks and MirrorAlarms take the publisher it returns. At the
 * stop, the checks and alarms mirrors are stopped before StopMqttMirror, which removes the store
 * hook before closing. Each hook holds a raw publisher pointer, so the publisher must outlive
 * every hook still installed.
 */
#include "cmd/linetally/mqtt_mirror.h"

#include <chrono>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/mqtt/topic.h"
#include "internal/storage/event_line.h"

namespace linetally::shell {
namespace {

// How long a stopping linetally waits for a connected broker to take what is
// buffered.
constexpr std::chrono::seconds kMirrorDrainLimit{2};

}  // namespace

Result<std::unique_ptr<mqtt::Publisher>> StartMqttMirror(const Options& options,
                                                         const std::string& state_dir,
                                                         storage::Store* store) {
  // A successful Result holding an empty pointer means "no mirror"; callers test the pointer
  // before mirroring.
  if (options.mqtt_url.empty()) return std::unique_ptr<mqtt::Publisher>();
  // The template is checked before any connection is attempted, and each error is prefixed with
  // the flag it came from.
  if (Status topic = mqtt::CheckTopicTemplate(options.mqtt_topic); !topic) {
    return Fail(Wrap("-mqtt-topic", topic.error()));
  }
  mqtt::Options publish;
  publish.url = options.mqtt_url;
  publish.client_id = options.mqtt_client_id;
  publish.username = options.mqtt_user;
  Result<std::string> password = mqtt::ReadPassword(options.mqtt_password_file, "");
  if (!password) return Fail(Wrap("-mqtt-password-file", password.error()));
  publish.password = std::move(*password);
  publish.ca_file = options.mqtt_ca_file;
  publish.cert_file = options.mqtt_cert_file;
  publish.key_file = options.mqtt_key_file;
  // The status topic comes from the client id, not from the template: the default id gives
  // "linetally/linetally/status".
  publish.status_topic = "linetally/" + options.mqtt_client_id + "/status";
  publish.buffer_dir = platform::JoinPath(state_dir, "mqtt-buffer");
  Result<std::unique_ptr<mqtt::Publisher>> publisher = mqtt::Publisher::Start(publish);
  if (!publisher) return Fail(Wrap("-mqtt-url", publisher.error()));

  // The hook keeps only this raw pointer, which is why StopMqttMirror clears the hook before the
  // publisher closes.
  mqtt::Publisher* target = publisher->get();
  const std::string topic = options.mqtt_topic;
  store->SetAppendHook([target, topic](std::span<const storage::StoredEventPtr> events) {
    // These scratch strings are declared once for the whole batch and handed to StringText for
    // each event.
    std::string ip_text, command_text;
    for (const storage::StoredEventPtr& stored : events) {
      const storage::EventLineView line = storage::ViewEncodedLine(stored->json);
      std::string_view command = storage::StringText(line.Command, &command_text);
      if (command.empty()) command = "error";
      Status published = target->Publish(
          mqtt::ExpandTopic(topic, storage::StringText(line.DeviceIP, &ip_text), command),
          stored->json);
      // A failed publish is logged with the event's id, and the loop goes on, so the rest of the
      // batch is still published.
      if (!published) {
        log::Error("mirror event to MQTT failed",
                   {{"id", stored->id}, {"error", published.error()}});
      }
    }
    // A poll's events reach the buffer's disk together.
    if (Status synced = target->Sync(); !synced)
      log::Error("mirror events to MQTT failed", {{"error", synced.error()}});
  });
  log::Info("mirroring events to MQTT broker",
            {{"url", publish.url}, {"topic", topic}, {"client_id", publish.client_id},
             {"buffer_dir", publish.buffer_dir}});
  return publisher;
}

void MirrorChecks(mqtt::Publisher* publisher, const std::string& topic, handlers::Handler* api) {
  auto checks_topic = [topic](const std::string& device_ip) {
    std::string expanded = mqtt::ExpandTopic(topic, device_ip, "checks");
    return mqtt::UsesCommand(topic) ? expanded : expanded + "/checks";
  };
  api->StartChecksMirror(
      [publisher, checks_topic](const std::string& device_ip, const std::string& line) {
        Status published = publisher->Publish(checks_topic(device_ip), line);
        // Sync runs only after a successful publish; a failure of either is logged once, under the
        // same message.
        if (published) published = publisher->Sync();
        if (!published) log::Error("mirror check to MQTT failed", {{"error", published.error()}});
      },
      [publisher, checks_topic](const std::string& device_ip, const std::string& state) {
        // The retained state is published without a Sync, unlike the record above.
        Status published = publisher->PublishRetained(checks_topic(device_ip) + "/state", state);
        if (!published)
          log::Error("mirror check state to MQTT failed", {{"error", published.error()}});
      });
}

void MirrorAlarms(mqtt::Publisher* publisher, const std::string& topic,
                  handlers::AlarmRoutes* alarms) {
  // Built the same way as the checks topic, with "alarms" as the command or suffix.
  auto alarms_topic = [topic](const std::string& device_ip) {
    std::string expanded = mqtt::ExpandTopic(topic, device_ip, "alarms");
    return mqtt::UsesCommand(topic) ? expanded : expanded + "/alarms";
  };
  alarms->StartMirror(
      {.event =
           [publisher, alarms_topic](const std::string& device_ip, const std::string& event) {
             Status published = publisher->Publish(alarms_topic(device_ip), event);
             if (published) published = publisher->Sync();
             if (!published)
               log::Error("mirror alarm to MQTT failed", {{"error", published.error()}});
           },
       .active =
           [publisher, alarms_topic](const std::string& device_ip, const std::string& active) {
             // An empty retained message clears what the broker keeps.
             Status published =
                 publisher->PublishRetained(alarms_topic(device_ip) + "/active", active);
             if (!published) {
               log::Error("mirror active alarms to MQTT failed", {{"error", published.error()}});
             }
           }});
}

void StopMqttMirror(std::unique_ptr<mqtt::Publisher> publisher, storage::Store* store) {
  // With no mirror configured, the pointer is null and stopping does nothing.
  if (publisher == nullptr) return;
  // The hook is cleared first, so no append can reach a publisher that is closing.
  store->SetAppendHook(nullptr);
  // Close waits at most kMirrorDrainLimit for the broker.
  publisher->Close(kMirrorDrainLimit);
}

}  // namespace linetally::shell
