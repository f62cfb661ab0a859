/*
 * Checks topic templates and fills them in for each message. CheckTopicTemplate accepts a template
 * only if it is non-empty, holds no wildcards and uses only the two known "${...}" names.
 * UsesCommand tells the caller whether each message must be published once per command.
 * ExpandTopic puts the device and command values in place after appendLevelValue has replaced
 * their '+', '#' and '/'.
 */
#include "internal/mqtt/topic.h"

namespace linetally::mqtt {
namespace {

constexpr std::string_view kDeviceId = "${device_id}";
constexpr std::string_view kCommand = "${command}";

// Each reserved character is replaced one for one, so "line/2#a" becomes "line_2_a" and fills
// exactly one topic level.
void appendLevelValue(std::string* out, std::string_view value) {
  for (char c : value) out->push_back(c == '+' || c == '#' || c == '/' ? '_' : c);
}

}  // namespace

Status CheckTopicTemplate(std::string_view topic) {
  if (topic.empty()) return Fail("topic must not be empty");
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return Fail("topic must not hold the wildcards + or #");
  }
  size_t at = 0;
  while ((at = topic.find("${", at)) != std::string_view::npos) {
    size_t end = topic.find('}', at);
    // With no closing brace the rest of the topic is taken as the name, so "a/${dev" is reported
    // as "${dev".
    std::string_view name =
        topic.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at + 1);
    if (name != kDeviceId && name != kCommand) {
      return Fail("unknown placeholder \"" + std::string(name) +
                  "\" in topic (use ${device_id} or ${command})");
    }
    // Moving past the whole name stops the same "${" from being found again.
    at += name.size();
  }
  return Ok();
}

bool UsesCommand(std::string_view topic) { return topic.find(kCommand) != std::string_view::npos; }

std::string ExpandTopic(std::string_view topic, std::string_view device_id,
                        std::string_view command) {
  std::string out;
  out.reserve(topic.size() + device_id.size() + command.size());
  size_t i = 0;
  while (i < topic.size()) {
    if (topic.substr(i).starts_with(kDeviceId)) {
      appendLevelValue(&out, device_id);
      i += kDeviceId.size();
    } else if (topic.substr(i).starts_with(kCommand)) {
      appendLevelValue(&out, command);
      i += kCommand.size();
    } else {
      out.push_back(topic[i++]);
    }
  }
  return out;
}

}  // namespace linetally::mqtt
