/*
 * Provides the "mqtt" output of the stream runner. newMqttSink reads and checks the configuration
 * described by MqttOutputSpec, starts a Publisher and wraps it in MqttSink. Each Write publishes
 * one poll result, either whole on one topic or split by SplitPollResult into one message per
 * command, then calls Sync so the result is on disk before Write returns. Flush closes the
 * publisher and gives it kDrainLimit to send what is buffered.
 */
#include "internal/mqtt/stream_output.h"

#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/mqtt/publisher.h"
#include "internal/mqtt/topic.h"
#include "internal/stream/sink.h"

namespace linetally::mqtt {
namespace {

using stream::ConfigField;
using stream::ConfigSpec;
using stream::ParsedConfig;

// How long a stopping runner waits for the broker to take what is buffered;
// what is left stays on disk for the next run.
constexpr std::chrono::seconds kDrainLimit{5};
// ${client_id} is replaced with the configured client id in newMqttSink, not by ExpandTopic.
constexpr char kDefaultStatusTopic[] = "linetally/${client_id}/status";

// User-facing text of the output, passed to the spec's Description.
constexpr char kDescription[] = R"(Publishes every message to an MQTT broker (MQTT 3.1.1).

Each poll result is published as the same JSON object that the stdout and file
outputs write, on the topic made from `topic`: `${device_id}` is the device id
of the input, `${command}` the command name. With `${command}` in the template
each command's data goes to a topic of its own, and a failed poll goes to the
command `error`.

Nothing is lost while the broker is away: every message is first written to
the buffer folder and leaves it only when the broker has acknowledged it (QoS
1), in the order the messages came. A restart of the runner picks up what is
still buffered. When the buffer holds `buffer_max` messages, the oldest is
dropped and counted in the log.

The retained topic `status_topic` says "online" while the runner is connected
and "offline" when it stops or vanishes (last will).

The password is never written here: give `password_file` (a file holding it on
its first line) or `password_env` (the name of an environment variable).

Example:

    output:
      mqtt:
        url: ssl://broker.plant.local:8883
        client_id: line-2-runner
        topic: plant/line2/${device_id}
        username: linetally
        password_file: /etc/linetally/mqtt-password
        ca_file: /etc/linetally/plant-ca.pem
        buffer_dir: /var/lib/linetally/mqtt-buffer
)";

// Counts poll results rather than MQTT messages, so a result split into several commands counts
// once.
class MqttSink final : public stream::Sink {
 public:
  // Whether the template holds ${command} is decided once here, and it picks Write's path for
  // every message.
  MqttSink(std::unique_ptr<Publisher> publisher, std::string topic)
      : publisher_(std::move(publisher)), topic_(std::move(topic)),
        per_command_(UsesCommand(topic_)) {}

  Status Write(const stream::Message& message) override {
    // The device id comes from the message's metadata and fills ${device_id} on every topic.
    std::string_view device_id = message.Meta("device_id");
    if (!per_command_) {
      Status published =
          publisher_->Publish(ExpandTopic(topic_, device_id, ""), message.body());
      // One poll result: flushed to the disk as one.
      if (published) published = publisher_->Sync();
      if (published) written_.fetch_add(1, std::memory_order_relaxed);
      return published;
    }
    // A body that is not a JSON object fails the write.
    Result<std::vector<std::pair<std::string, std::string>>> parts =
        SplitPollResult(message.body());
    if (!parts) return Fail(Wrap("publish", parts.error()));
    for (const auto& [command, body] : *parts) {
      Status published = publisher_->Publish(ExpandTopic(topic_, device_id, command), body);
      // Parts published before a failing one are not taken back; the result is not counted and the
      // error is returned.
      if (!published) return published;
    }
    // One Sync after all parts, so a poll result reaches the disk in one flush.
    if (Status synced = publisher_->Sync(); !synced) return synced;
    written_.fetch_add(1, std::memory_order_relaxed);
    return Ok();
  }

  Status Flush() override {
    // Waits up to kDrainLimit for the broker; Flush reports Ok in every case.
    publisher_->Close(kDrainLimit);
    return Ok();
  }

  // Relaxed order is enough because the counter orders nothing else and is only read.
  uint64_t written() const override { return written_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<Publisher> publisher_;
  const std::string topic_;
  const bool per_command_;
  std::atomic<uint64_t> written_{0};
};

Result<std::string> optionalText(const ParsedConfig& config, std::string_view name) {
  // An absent field yields an empty string, which the callers read as not given.
  if (!config.Contains(name)) return std::string();
  Result<std::string> text = config.FieldString(name);
  if (!text) return Fail(Wrap("failed to get " + std::string(name), text.error()));
  return text;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t at = 0;
  // Searching resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again: "a/${client_id}" with client id "x" gives "a/x". It is called here only with a
  // non-empty `from`.
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

Result<std::unique_ptr<stream::Sink>> newMqttSink(const ParsedConfig& config,
                                                  const stream::Resources&) {
  // Checked first, so a configuration with a plain password is refused before anything else is
  // read.
  if (config.Contains("password")) {
    return Fail("password must not be written in the configuration: use password_file or "
                "password_env");
  }
  Options options;
  struct TextField {
    const char* name;
    std::string* out;
  };
  std::string topic, password_file, password_env, status_topic;
  // Each listed field is copied into its Options member or local string, and the first one that
  // cannot be read stops the whole setup.
  for (TextField field : {TextField{"url", &options.url}, TextField{"client_id", &options.client_id},
                          TextField{"topic", &topic}, TextField{"username", &options.username},
                          TextField{"password_file", &password_file},
                          TextField{"password_env", &password_env},
                          TextField{"ca_file", &options.ca_file},
                          TextField{"cert_file", &options.cert_file},
                          TextField{"key_file", &options.key_file},
                          TextField{"status_topic", &status_topic},
                          TextField{"buffer_dir", &options.buffer_dir}}) {
    Result<std::string> text = optionalText(config, field.name);
    if (!text) return Fail(text.error());
    *field.out = std::move(*text);
  }
  Result<int64_t> qos = config.FieldInt("qos");
  if (!qos) return Fail(Wrap("failed to get qos", qos.error()));
  // The value is stored before the check, but an out-of-range qos returns before options is used.
  options.qos = static_cast<int>(*qos);
  if (*qos != 0 && *qos != 1) return Fail("qos must be 0 or 1");
  Result<std::chrono::nanoseconds> keep_alive = config.FieldDuration("keep_alive");
  if (!keep_alive) return Fail(Wrap("failed to get keep_alive", keep_alive.error()));
  // MQTT 3.1.1 holds the keep-alive as 16 bits of seconds (at most 65535, about 18h12m), so 18h
  // fits; duration_cast truncates, so 1.5s becomes 1s.
  if (*keep_alive < std::chrono::seconds(1) || *keep_alive > std::chrono::hours(18)) {
    return Fail("keep_alive must be between 1s and 18h");
  }
  options.keep_alive = std::chrono::duration_cast<std::chrono::seconds>(*keep_alive);
  Result<int64_t> buffer_max = config.FieldInt("buffer_max");
  if (!buffer_max) return Fail(Wrap("failed to get buffer_max", buffer_max.error()));
  // At least 1, the smallest buffer the spool accepts.
  if (*buffer_max < 1) return Fail("buffer_max must be at least 1");
  options.buffer_max = static_cast<uint64_t>(*buffer_max);

  // The template is checked before the publisher starts, so a bad template fails configuration
  // rather than a later publish.
  if (Status checked = CheckTopicTemplate(topic); !checked) {
    return Fail(Wrap("topic", checked.error()));
  }
  // Only one password source may be given.
  if (!password_file.empty() && !password_env.empty()) {
    return Fail("give password_file or password_env, not both");
  }
  Result<std::string> password = ReadPassword(password_file, password_env);
  if (!password) return Fail(password.error());
  options.password = std::move(*password);
  // MQTT 3.1.1 allows a password only together with a user name.
  if (!options.password.empty() && options.username.empty()) {
    return Fail("a password needs a username");
  }
  // Replaced before the check below, so a client id holding + or # is refused too; an empty
  // status_topic means no status topic and skips the check.
  options.status_topic = replaceAll(status_topic, "${client_id}", options.client_id);
  if (!options.status_topic.empty() &&
      options.status_topic.find_first_of("+#") != std::string::npos) {
    return Fail("status_topic must not hold the wildcards + or #");
  }

  // Started only after every check has passed; its error is returned unchanged.
  Result<std::unique_ptr<Publisher>> publisher = Publisher::Start(options);
  if (!publisher) return Fail(publisher.error());
  // The password is not among the logged fields.
  log::Info("publishing to MQTT broker",
            {{"url", options.url}, {"client_id", options.client_id}, {"topic", topic},
             {"qos", options.qos}, {"buffer_dir", options.buffer_dir}});
  return std::unique_ptr<stream::Sink>(std::make_unique<MqttSink>(std::move(*publisher), topic));
}

}  // namespace

ConfigSpec MqttOutputSpec() {
  ConfigSpec spec;
  // topic, qos, keep_alive, status_topic and buffer_max carry defaults here; newMqttSink reads
  // qos, keep_alive and buffer_max directly, without checking that they are present.
  spec.Beta()
      .Summary("Publishes messages to an MQTT broker, buffered on disk while it is away.")
      .Description(kDescription)
      .Field(ConfigField::String("url", "Broker URL: tcp://host:1883 or ssl://host:8883."))
      .Field(ConfigField::String(
          "client_id", "MQTT client id of this runner; unique on the broker."))
      .Field(ConfigField::String("topic",
                                 "Topic template; ${device_id} and ${command} are filled in.")
                 .DefaultText(kDefaultTopic))
      .Field(ConfigField::Int("qos",
                              "0 (at most once) or 1 (at least once: nothing lost while the "
                              "broker is away).")
                 .DefaultInt(1))
      .Field(ConfigField::String("username", "User name at the broker.").Optional())
      .Field(ConfigField::String("password_file",
                                 "File whose first line is the password.")
                 .Optional())
      .Field(ConfigField::String("password_env",
                                 "Environment variable that holds the password.")
                 .Optional())
      .Field(ConfigField::String("password",
                                 "Refused: never write the password here; use password_file or "
                                 "password_env.")
                 .Optional()
                 .Advanced())
      .Field(ConfigField::String("ca_file",
                                 "PEM file of the CA that signed the broker's certificate "
                                 "(ssl:// only; default: the system's CAs).")
                 .Optional())
      .Field(ConfigField::String("cert_file", "PEM client certificate (ssl:// only).").Optional())
      .Field(ConfigField::String("key_file", "PEM key of the client certificate.").Optional())
      .Field(ConfigField::Duration("keep_alive", "Keep-alive interval of the connection.")
                 .DefaultText("30s"))
      .Field(ConfigField::String("status_topic",
                                 "Retained \"online\"/\"offline\" topic of this runner; "
                                 "${client_id} is filled in; empty: none.")
                 .DefaultText(kDefaultStatusTopic))
      .Field(ConfigField::String("buffer_dir",
                                 "Folder of the on-disk buffer that keeps messages while the "
                                 "broker is away (and across restarts)."))
      .Field(ConfigField::Int("buffer_max",
                              "Most messages the buffer keeps; when full, the oldest is "
                              "dropped.")
                 .DefaultInt(static_cast<int64_t>(kDefaultBufferMessages)));
  return spec;
}

Status RegisterMqttOutput(stream::Environment& env) {
  // Registered under the name "mqtt", with newMqttSink as the factory.
  return env.RegisterOutput("mqtt", MqttOutputSpec(), &newMqttSink);
}

namespace {

// The JSON text of one value as it stands in the document.
simdjson::error_code rawValue(simdjson::ondemand::value& value, std::string_view* out) {
  // Objects and arrays come from raw_json, which also moves the parser past them; a scalar's
  // raw_json_token may carry trailing whitespace, trimmed below, so in `{"a":5 ,` the token "5 "
  // becomes "5".
  simdjson::ondemand::json_type type;
  if (auto error = value.type().get(type)) return error;
  if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object object;
    if (auto error = value.get_object().get(object)) return error;
    return object.raw_json().get(*out);
  }
  if (type == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array array;
    if (auto error = value.get_array().get(array)) return error;
    return array.raw_json().get(*out);
  }
  std::string_view token = value.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\n' ||
                            token.back() == '\r' || token.back() == '\t')) {
    token.remove_suffix(1);
  }
  *out = token;
  return simdjson::SUCCESS;
}

}  // namespace

// Splits one poll result into one object per member of its "data" object, each keeping every other
// top-level member. Example: {"ts":1,"data":{"a":1,"b":2}} gives ("a", {"ts":1,"data":{"a":1}})
// and ("b", {"ts":1,"data":{"b":2}}).
Result<std::vector<std::pair<std::string, std::string>>> SplitPollResult(std::string_view body) {
  const Error not_object("poll result is not a JSON object");
  // simdjson needs padding after the text, so the body is copied into a padded string.
  simdjson::padded_string padded(body);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  // Parse errors and a top-level value that is not an object give the same error.
  if (parser.iterate(padded).get(doc) || doc.get_object().get(object)) return Fail(not_object);
  std::vector<std::pair<std::string, std::string>> commands;  // name, member "key":value
  std::string rest;  // the other members, each with its leading comma
  bool has_data = false;
  bool data_first = true;
  bool first = true;
  for (auto field : object) {
    std::string_view key;
    simdjson::ondemand::value value;
    // Keys are unescaped here and escaped again with AppendJsonString, so the output's keys are
    // valid JSON whatever escapes the input used.
    if (field.unescaped_key().get(key)) return Fail(not_object);
    std::string key_text(key);
    if (field.value().get(value)) return Fail(not_object);
    if (key_text == "data") {
      has_data = true;
      // Only whether "data" came first is kept: with other members before it, "data" is placed
      // last, so {"a":1,"data":{...},"b":2} becomes {"a":1,"b":2,"data":{...}}.
      data_first = first;
      simdjson::ondemand::object data;
      // A "data" member that is not an object fails the whole split.
      if (value.get_object().get(data)) return Fail(not_object);
      for (auto member : data) {
        std::string_view name;
        simdjson::ondemand::value command_value;
        std::string_view raw;
        if (member.unescaped_key().get(name)) return Fail(not_object);
        std::string name_text(name);
        if (member.value().get(command_value) || rawValue(command_value, &raw)) {
          return Fail(not_object);
        }
        std::string entry;
        AppendJsonString(&entry, name_text);
        entry += ':';
        entry += raw;
        commands.emplace_back(std::move(name_text), std::move(entry));
      }
    } else {
      std::string_view raw;
      if (rawValue(value, &raw)) return Fail(not_object);
      // Each other member is kept with a leading comma so that it can follow "data" directly.
      rest += ',';
      AppendJsonString(&rest, key_text);
      rest += ':';
      rest += raw;
    }
    first = false;
  }
  std::vector<std::pair<std::string, std::string>> out;
  // Without a "data" member, the body goes out unchanged under the command name "error".
  if (!has_data) {
    out.emplace_back("error", std::string(body));
    return out;
  }
  // An empty "data" object yields no parts, so Write publishes nothing for it, yet still syncs and
  // counts it.
  for (auto& [name, entry] : commands) {
    std::string part;
    if (data_first) {
      part = "{\"data\":{" + entry + "}" + rest + "}";
    } else {
      // substr(1) drops the leading comma of the first other member; rest is not empty here,
      // because some member came before "data".
      part = "{" + rest.substr(1) + ",\"data\":{" + entry + "}}";
    }
    out.emplace_back(name, std::move(part));
  }
  return out;
}

}  // namespace linetally::mqtt
