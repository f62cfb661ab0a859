/*
 * Reads notifications.json in the state directory into WebhookSettings and checks each value
 * before anything uses it: the URL's scheme and characters, the secret header's name, and the
 * secret, which is read from a separate file. A missing file gives empty settings rather than an
 * error. Every other problem becomes an error that problem() prefixes with the file name.
 */
#include <simdjson.h>

#include "internal/base/platform.h"
#include "internal/notify/webhook.h"

namespace linetally::notify {
namespace {

namespace dom = simdjson::dom;

Error problem(const std::string& what) {
  return Error(std::string(kNotificationFileName) + ": " + what);
}

// Bytes below 0x20 count, including tab and line breaks, and so does DEL; bytes from 0x80 up pass.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<WebhookSettings> LoadWebhookSettings(const std::string& state_dir) {
  Result<std::string> text =
      platform::ReadFile(platform::JoinPath(state_dir, kNotificationFileName));
  if (!text) {
    // A missing file means notifications are not set up: the url stays empty, and NewWebhookSender
    // refuses an empty url.
    if (IsNotFound(text.error())) return WebhookSettings{};
    return Fail(problem(text.error().message()));
  }
  if (text->size() > kMaxSettingsBytes)
    return Fail(problem("larger than " + std::to_string(kMaxSettingsBytes) + " bytes"));
  WebhookSettings settings;
  std::string secret_file;
  try {
    dom::parser parser;
    dom::element doc;
    dom::object object;
    if (parser.parse(text->data(), text->size()).get(doc) || doc.get_object().get(object)) {
      return Fail(problem("not a JSON object"));
    }
    for (dom::key_value_pair m : object) {
      std::string_view value;
      // Members other than these three are ignored, and a repeated member keeps its last value.
      if (m.key != "webhook_url" && m.key != "secret_header" && m.key != "secret_file") continue;
      if (m.value.get_string().get(value))
        return Fail(problem(std::string(m.key) + " must be a text"));
      if (m.key == "webhook_url") settings.url = std::string(value);
      if (m.key == "secret_header") settings.secret_header = std::string(value);
      if (m.key == "secret_file") secret_file = std::string(value);
    }
  } catch (const std::exception&) {
    return Fail(problem("not a JSON object"));
  }
  if (!settings.url.empty() && !settings.url.starts_with("https://") &&
      !settings.url.starts_with("http://")) {
    return Fail(problem("webhook_url must start with http:// or https://"));
  }
  if (hasControl(settings.url))
    return Fail(problem("webhook_url must not hold control characters"));
  if (settings.secret_header.empty() != secret_file.empty()) {
    return Fail(problem("secret_header and secret_file go together"));
  }
  // A colon, space or line break is refused in the name because Send writes the header as "name:
  // secret".
  if (settings.secret_header.find_first_of(":\r\n ") != std::string::npos ||
      hasControl(settings.secret_header)) {
    return Fail(problem("secret_header must be a header name"));
  }
  if (!secret_file.empty()) {
    Result<std::string> secret = platform::ReadFile(secret_file);
    if (!secret) return Fail(problem("secret_file: " + secret.error().message()));
    if (secret->size() > kMaxSettingsBytes) return Fail(problem("secret_file is too large"));
    // Only the first line is kept, so a trailing line break is dropped: for example, "abc\r\n"
    // gives "abc".
    settings.secret = secret->substr(0, secret->find_first_of("\r\n"));
    if (settings.secret.empty() || hasControl(settings.secret)) {
      return Fail(problem("secret_file's first line must hold the secret"));
    }
  }
  return settings;
}

}  // namespace linetally::notify
