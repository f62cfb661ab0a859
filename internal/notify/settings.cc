/*
 * Reads, checks, changes and writes back the notification settings. readMembers fills a
 * NotificationSettings from a JSON object, either the file's form or a change from the page, and
 * validate then checks the whole result, so a file and a change are judged by the same rules.
 * Loading parses and checks the file before reading any secret from its file or from the
 * environment. ApplySettingsChange starts from the current settings, so keys the change leaves out
 * keep their values. SerializeNotificationSettings writes the file's form back, naming only the
 * files of secrets.
 */
#include "internal/notify/settings.h"

#include <simdjson.h>

#include "internal/base/json_writer.h"
#include "internal/base/platform.h"

namespace linetally::notify {
namespace {

namespace dom = simdjson::dom;

// Every problem begins with "notifications.json: ", which withoutFileName removes again for the
// page.
Error problem(const std::string& what) {
  return Error(std::string(kNotificationFileName) + ": " + what);
}

// The problem's text without the file's name (for a change from the page).
std::string withoutFileName(const Error& error) {
  // "notifications.json: smtp_port must be a whole number" becomes "smtp_port must be a whole
  // number"; a text without the prefix is kept whole.
  const std::string prefix = std::string(kNotificationFileName) + ": ";
  const std::string& text = error.message();
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// Bytes below 0x20, CR, LF and tab among them, and DEL count; bytes from 0x80 up do not, so UTF-8
// text passes.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// ASCII only, so the result never depends on the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Four decimal parts of 0..255: a host made of digits and dots is only
// ever that, never a shorthand the resolver would widen ("10.1" is 10.0.0.1).
bool isDottedQuad(std::string_view host) {
  int parts = 0;
  size_t at = 0;
  while (at <= host.size()) {
    size_t end = host.find('.', at);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(at, end - at);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (!isDigit(c)) return false;
    }
    // A part is at most three digits here, so stoi cannot overflow.
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

// A host name, a dotted IPv4 address or a bracketed IPv6 one.
bool isHost(std::string_view host) {
  // 253 characters is the longest DNS name.
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {
    if (host.size() < 4 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.')
        return false;
    }
    return true;
  }
  // Any letter or hyphen makes it a name ("relay-1.plant"); digits and dots alone must be a full
  // dotted quad, so "10.1" is refused.
  bool only_numbers = true;
  for (char c : host) {
    if (!isAlnum(c) && c != '.' && c != '-') return false;
    if (!isDigit(c) && c != '.') only_numbers = false;
  }
  if (host.front() == '.' || host.front() == '-') return false;
  return !only_numbers || isDottedQuad(host);
}

// The error names the setting `key`, never the file's content.
Result<std::string> readFirstLine(const std::string& path, const std::string& key) {
  Result<std::string> text = platform::ReadFile(path);
  if (!text) return Fail(problem(key + ": " + text.error().message()));
  if (text->size() > kMaxSettingsBytes) return Fail(problem(key + " is too large"));
  // Cut at the first CR or LF, so CRLF and LF files and a trailing line end all give the same
  // line; with neither, npos keeps the whole text.
  std::string line = text->substr(0, text->find_first_of("\r\n"));
  if (line.empty() || hasControl(line))
    return Fail(problem(key + "'s first line must hold the secret"));
  return line;
}

Status validate(const NotificationSettings& s) {
  const WebhookSettings& w = s.webhook;
  // An empty URL means no webhook and is accepted.
  if (!w.url.empty() && !w.url.starts_with("https://") && !w.url.starts_with("http://")) {
    return Fail(problem("webhook_url must start with http:// or https://"));
  }
  if (hasControl(w.url)) return Fail(problem("webhook_url must not hold control characters"));
  // The header and its secret's file come both or not at all.
  if (w.secret_header.empty() != w.secret_file.empty()) {
    return Fail(problem("secret_header and secret_file go together"));
  }
  // A colon, space, CR or LF would not leave a single header name.
  if (w.secret_header.find_first_of(":\r\n ") != std::string::npos || hasControl(w.secret_header)) {
    return Fail(problem("secret_header must be a header name"));
  }
  const MailSettings& m = s.mail;
  // Without a host, mail is off; any mail sender, recipient or user given anyway is refused rather
  // than ignored.
  if (m.host.empty()) {
    if (!m.from.empty() || !m.to.empty() || !m.user.empty()) {
      return Fail(problem("smtp_host is needed to send mail"));
    }
    return Ok();
  }
  if (!isHost(m.host)) return Fail(problem("smtp_host must be a host name or an IP address"));
  if (m.port < 1 || m.port > 65535) return Fail(problem("smtp_port must be between 1 and 65535"));
  // A user holding a colon is refused.
  if (hasControl(m.user) || m.user.find(':') != std::string::npos) {
    return Fail(problem("smtp_user must not hold a colon or control characters"));
  }
  if (!IsMailAddress(m.from)) return Fail(problem("mail_from must be a mail address"));
  if (m.to.empty()) return Fail(problem("mail_to must name at least one address"));
  if (m.to.size() > kMaxRecipients) {
    return Fail(
        problem("mail_to names more than " + std::to_string(kMaxRecipients) + " addresses"));
  }
  for (const std::string& to : m.to) {
    if (!IsMailAddress(to)) return Fail(problem("mail_to: \"" + to + "\" is not a mail address"));
  }
  if (hasControl(m.ca_file) || hasControl(m.password_file)) {
    return Fail(problem("file names must not hold control characters"));
  }
  return Ok();
}

}  // namespace

bool IsMailAddress(std::string_view address) {
  if (address.size() > 254 || hasControl(address)) return false;
  const size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  return address.find_first_of(" <>,;\"()[]\\") == std::string_view::npos;
}

namespace {

// Reads the members of `text` into `settings` (the file's keys, and with
// `change` set the secrets and no files of secrets); unknown keys are
// skipped in the file and refused in a change.
Status readMembers(std::string_view text, NotificationSettings* out, SettingsChange* change) {
  // The size is checked before any parsing.
  if (text.size() > kMaxSettingsBytes)
    return Fail(problem("larger than " + std::to_string(kMaxSettingsBytes) + " bytes"));
  NotificationSettings& settings = *out;
  WebhookSettings& w = settings.webhook;
  MailSettings& m = settings.mail;
  try {
    dom::parser parser;
    dom::element doc;
    dom::object object;
    // Each get returns an error code, true on failure: text that is not JSON, or a root that is
    // not an object.
    if (parser.parse(text.data(), text.size()).get(doc) || doc.get_object().get(object)) {
      return Fail(problem("not a JSON object"));
    }
    for (dom::key_value_pair member : object) {
      const std::string key(member.key);
      // The page cannot choose which file a secret is read from; only the file on the workstation
      // names those.
      if (change != nullptr && (key == "secret_file" || key == "smtp_password_file")) {
        return Fail(problem(key + " is set on the workstation's file only"));
      }
      if (key == "smtp_port") {
        int64_t port = 0;
        // A whole JSON number only: 587.0 or "587" fail here, and the range is checked before the
        // value is kept.
        if (member.value.get_int64().get(port))
          return Fail(problem("smtp_port must be a whole number"));
        if (port < 1 || port > 65535) return Fail(problem("smtp_port must be between 1 and 65535"));
        m.port = static_cast<int>(port);
        continue;
      }
      if (key == "mail_to") {
        dom::array list;
        if (member.value.get_array().get(list))
          return Fail(problem("mail_to must be a list of addresses"));
        // mail_to replaces the whole list; an empty list is read here and then refused by validate
        // when a host is set.
        m.to.clear();
        for (dom::element item : list) {
          std::string_view address;
          if (item.get_string().get(address))
            return Fail(problem("mail_to must be a list of addresses"));
          // The limit is checked while reading, so the 21st address stops the read.
          if (m.to.size() == kMaxRecipients) {
            return Fail(problem("mail_to names more than " + std::to_string(kMaxRecipients) +
                                " addresses"));
          }
          m.to.emplace_back(address);
        }
        continue;
      }
      // A key sets at most one field; unknown keys are skipped in the file and refused in a
      // change.
      std::string* field = nullptr;
      if (key == "webhook_url") field = &w.url;
      if (key == "secret_header") field = &w.secret_header;
      if (key == "secret_file") field = &w.secret_file;
      if (key == "smtp_host") field = &m.host;
      if (key == "smtp_user") field = &m.user;
      if (key == "smtp_password_file") field = &m.password_file;
      if (key == "smtp_ca_file") field = &m.ca_file;
      if (key == "mail_from") field = &m.from;
      // The secrets themselves are fields only in a change; in the file these keys count as
      // unknown and are skipped.
      if (change != nullptr && key == "webhook_secret") field = &change->webhook_secret;
      if (change != nullptr && key == "smtp_password") field = &change->smtp_password;
      if (field == nullptr && change != nullptr) return Fail(problem("unknown setting: " + key));
      if (field == nullptr) continue;  // a key of a later version, or a note
      std::string_view value;
      // A number or null for a text key is refused; an empty string is kept, so "smtp_host":""
      // turns mail off.
      if (member.value.get_string().get(value)) return Fail(problem(key + " must be a text"));
      *field = std::string(value);
    }
  } catch (const std::exception&) {
    // Exceptions from the parser are reported the same way as unreadable text.
    return Fail(problem("not a JSON object"));
  }
  return Ok();
}

}  // namespace

// Only parses and checks; the secrets stay empty until ReadWebhookSecret and ReadMailPassword.
Result<NotificationSettings> ParseNotificationSettings(std::string_view text) {
  NotificationSettings settings;
  if (Status read = readMembers(text, &settings, nullptr); !read) return Fail(read.error());
  if (Status valid = validate(settings); !valid) return Fail(valid.error());
  return settings;
}

Result<SettingsChange> ApplySettingsChange(const NotificationSettings& current,
                                           std::string_view body, const std::string& state_dir) {
  SettingsChange change;
  // Starting from a copy of current keeps every value the change leaves out.
  change.settings = current;
  if (Status read = readMembers(body, &change.settings, &change); !read) {
    return Fail(withoutFileName(read.error()));
  }
  // A CR or LF would not survive a one-line file of secrets; an empty secret means unchanged and
  // passes.
  for (const std::string* secret : {&change.webhook_secret, &change.smtp_password}) {
    if (hasControl(*secret) || secret->size() > kMaxSettingsBytes) {
      return Fail(
          std::string(secret == &change.webhook_secret ? "webhook_secret" : "smtp_password") +
          " must be one line of text");
    }
  }
  WebhookSettings& w = change.settings.webhook;
  MailSettings& m = change.settings.mail;
  // No header: its file is dropped and a new secret refused. Header with a new secret: the file
  // becomes webhook-secret.txt in state_dir. Header with neither a new secret nor an existing
  // file: refused.
  if (w.secret_header.empty()) {
    w.secret_file.clear();
    if (!change.webhook_secret.empty()) return Fail("webhook_secret needs a secret_header");
  } else if (!change.webhook_secret.empty()) {
    w.secret_file = platform::JoinPath(state_dir, kWebhookSecretFileName);
  } else if (w.secret_file.empty()) {
    return Fail("secret_header needs a webhook_secret");
  }
  // No user: the password file is dropped. A new password moves it to smtp-password.txt in
  // state_dir; otherwise the file stays as it was, or empty, and the password then comes from the
  // environment variable.
  if (m.user.empty()) {
    m.password_file.clear();
    if (!change.smtp_password.empty()) return Fail("smtp_password needs an smtp_user");
  } else if (!change.smtp_password.empty()) {
    m.password_file = platform::JoinPath(state_dir, kSmtpPasswordFileName);
  }
  // Checked only after the secrets' files are derived, so validate sees the settings as they will
  // be saved.
  if (Status valid = validate(change.settings); !valid) return Fail(withoutFileName(valid.error()));
  return change;
}

Status ReadWebhookSecret(WebhookSettings* settings) {
  WebhookSettings& w = *settings;
  // Without a secret file the secret is left as it is.
  if (!w.secret_file.empty()) {
    Result<std::string> secret = readFirstLine(w.secret_file, "secret_file");
    if (!secret) return Fail(secret.error());
    w.secret = std::move(*secret);
  }
  return Ok();
}

Status ReadMailPassword(MailSettings* settings) {
  MailSettings& m = *settings;
  // Mail off or no login: there is no password to read.
  if (m.host.empty() || m.user.empty()) return Ok();
  if (!m.password_file.empty()) {
    Result<std::string> password = readFirstLine(m.password_file, "smtp_password_file");
    if (!password) return Fail(password.error());
    m.password = std::move(*password);
    return Ok();
  }
  // The environment variable is used only when no password file is named.
  std::optional<std::string> password = platform::GetEnv(kSmtpPasswordVariable);
  if (!password || password->empty()) {
    return Fail(problem("smtp_user needs smtp_password_file or the environment variable " +
                        std::string(kSmtpPasswordVariable)));
  }
  if (hasControl(*password))
    return Fail(problem(std::string(kSmtpPasswordVariable) + " holds control characters"));
  m.password = std::move(*password);
  return Ok();
}

// A missing file gives default settings, so no notifications; any other read error is reported
// with the file's name.
Result<NotificationSettings> LoadNotificationSettings(const std::string& state_dir) {
  Result<std::string> text =
      platform::ReadFile(platform::JoinPath(state_dir, kNotificationFileName));
  if (!text) {
    if (IsNotFound(text.error())) return NotificationSettings{};
    return Fail(problem(text.error().message()));
  }
  Result<NotificationSettings> settings = ParseNotificationSettings(*text);
  if (!settings) return settings;
  if (Status read = ReadWebhookSecret(&settings->webhook); !read) return Fail(read.error());
  if (Status read = ReadMailPassword(&settings->mail); !read) return Fail(read.error());
  return settings;
}

// Empty texts are left out, and the mail keys, the port included, are written only with a host;
// the secrets themselves never are. The output ends with a newline.
std::string SerializeNotificationSettings(const NotificationSettings& settings) {
  const WebhookSettings& w = settings.webhook;
  const MailSettings& m = settings.mail;
  std::string out;
  JsonWriter json(&out);
  json.BeginObject();
  auto text = [&json](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    json.Key(key);
    json.String(value);
  };
  text("webhook_url", w.url);
  text("secret_header", w.secret_header);
  text("secret_file", w.secret_file);
  if (!m.host.empty()) {
    text("smtp_host", m.host);
    json.Key("smtp_port");
    json.Int(m.port);
    text("smtp_user", m.user);
    text("smtp_password_file", m.password_file);
    text("smtp_ca_file", m.ca_file);
    text("mail_from", m.from);
    json.Key("mail_to");
    json.BeginArray();
    for (const std::string& to : m.to) json.String(to);
    json.EndArray();
  }
  json.EndObject();
  out += '\n';
  return out;
}

}  // namespace linetally::notify
