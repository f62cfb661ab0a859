// The MQTT mirror of linetally's events: with -mqtt-url given, every event
// the store writes to its file is also published, as the same JSON line, on
// the topic made from -mqtt-topic (${device_id}: the device's IP address,
// ${command}: the event's command, "error" for a poll error). Publishing
// goes through the on-disk buffer under <state-dir>/mqtt-buffer, so a broker
// that is away never slows or stops polling and recording, and what it
// missed is delivered, in order, when it is back (also after a restart).
//
// StartMqttMirror and StopMqttMirror run on the main thread; the hook they
// install runs on the collector's thread.

#ifndef LINETALLY_CMD_LINETALLY_MQTT_MIRROR_H_
#define LINETALLY_CMD_LINETALLY_MQTT_MIRROR_H_

#include <memory>
#include <string>

#include "cmd/linetally/flags.h"
#include "internal/base/error.h"
#include "internal/handlers/alarm_routes.h"
#include "internal/handlers/handler.h"
#include "internal/mqtt/publisher.h"
#include "internal/storage/store.h"

namespace linetally::shell {

// Nothing (and no mirror) when options.mqtt_url is empty. Errors name the
// flag: "-mqtt-url: url must start with tcp:// or ssl://", "-mqtt-topic:
// ...", "-mqtt-password-file: read password file: ...", or "-mqtt-url: not
// built with MQTT support".
Result<std::unique_ptr<mqtt::Publisher>> StartMqttMirror(const Options& options,
                                                         const std::string& state_dir,
                                                         storage::Store* store);

// Publishes the QA checks through the mirror's publisher: each check record
// (its JSON line) on the events' topic for the command "checks" (with
// "/checks" added when the template has no ${command}), and the open
// session's check state (due time, overdue, hold) retained on that topic
// followed by "/state". Both with QoS 1.
void MirrorChecks(mqtt::Publisher* publisher, const std::string& topic, handlers::Handler* api);

// Publishes the alarms through the mirror's publisher: each alarm's start,
// acknowledgement and end ({"event":"started"|"acknowledged"|"ended",
// "alarm":{...}}) on the events' topic for the command "alarms" (with
// "/alarms" added when the template has no ${command}), spooled with QoS 1,
// and the device's active alarms ({"session","active":[...]}) retained on
// that topic followed by "/active", cleared (an empty retained message)
// when none is active.
void MirrorAlarms(mqtt::Publisher* publisher, const std::string& topic,
                  handlers::AlarmRoutes* alarms);

// Removes the hook and closes the publisher (what is still buffered stays for
// the next start).
void StopMqttMirror(std::unique_ptr<mqtt::Publisher> publisher, storage::Store* store);

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_MQTT_MIRROR_H_
