// Topic templates: a topic with the placeholders ${device_id} and
// ${command}, filled in per message. A value is put in with the characters
// MQTT reserves for subscriptions ('+', '#') and the level separator '/'
// replaced by '_', so that one device always lands on exactly the levels the
// template gives it.
//
// Plain functions; thread-safe.

#ifndef LINETALLY_INTERNAL_MQTT_TOPIC_H_
#define LINETALLY_INTERNAL_MQTT_TOPIC_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace linetally::mqtt {

inline constexpr char kDefaultTopic[] = "linetally/${device_id}";

// Checks a template: not empty, no '+' or '#', no placeholder other than
// ${device_id} and ${command}. Errors: "topic must not be empty",
// "topic must not hold the wildcards + or #", "unknown placeholder %q in
// topic (use ${device_id} or ${command})".
Status CheckTopicTemplate(std::string_view topic);

// True when the template uses ${command}.
bool UsesCommand(std::string_view topic);

// The template with its placeholders filled in.
std::string ExpandTopic(std::string_view topic, std::string_view device_id,
                        std::string_view command);

}  // namespace linetally::mqtt

#endif  // LINETALLY_INTERNAL_MQTT_TOPIC_H_
