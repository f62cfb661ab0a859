// The "mqtt" output of the stream engine: every message the pipeline
// delivers is published to a broker through a Publisher (on-disk buffer,
// reconnection, QoS 0 or 1, retained status topic with last will). The
// topic template's ${device_id} comes from the message's "device_id"
// metadata; with ${command} in the template a poll result is published once
// per command, each copy holding that command's data only (a failed poll
// goes to the command "error").
//
// The configuration is checked against MqttOutputSpec() before anything
// connects. Passwords come from a file or an environment variable only.
//
// RegisterMqttOutput is called once at start; the sink it builds is
// thread-safe.

#ifndef LINETALLY_INTERNAL_MQTT_STREAM_OUTPUT_H_
#define LINETALLY_INTERNAL_MQTT_STREAM_OUTPUT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/stream/config_spec.h"
#include "internal/stream/environment.h"

namespace linetally::mqtt {

linetally::stream::ConfigSpec MqttOutputSpec();

// Registers "mqtt" with `env`.
Status RegisterMqttOutput(linetally::stream::Environment& env);

// Splits the JSON of one poll result into one body per command:
// {"data":{"machine":{..},"last_batch":{..}},"device_id":..} gives
// ("machine", {"data":{"machine":{..}},"device_id":..}) and ("last_batch",
// ...); the other members are kept as they are, in their order. A result
// without "data" gives ("error", the body unchanged). Error: "poll result is
// not a JSON object".
Result<std::vector<std::pair<std::string, std::string>>> SplitPollResult(std::string_view body);

}  // namespace linetally::mqtt

#endif  // LINETALLY_INTERNAL_MQTT_STREAM_OUTPUT_H_
