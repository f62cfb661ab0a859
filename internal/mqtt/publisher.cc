// The checks and readers that need no MQTT library; Publisher::Start lives
// in publisher_paho.cc or, without the library, publisher_none.cc.

#include "internal/mqtt/publisher.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/base/platform.h"

namespace linetally::mqtt {
namespace {

// Reads the whole file and only looks for a "-----BEGIN " marker anywhere in it; the PEM body is
// not parsed. Errors start with the file's role and path.
Status checkPemFile(const char* what, const std::string& path) {
  Result<std::string> text = platform::ReadFile(path);
  if (!text) return Fail(Wrap(std::string(what) + " " + path, text.error()));
  if (text->find("-----BEGIN ") == std::string::npos) {
    return Fail(std::string(what) + " " + path + ": not a PEM file (no -----BEGIN line)");
  }
  return Ok();
}

}  // namespace

std::vector<std::string> SplitUrls(std::string_view url) {
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= url.size()) {
    size_t comma = url.find(',', start);
    if (comma == std::string_view::npos) comma = url.size();
    // Only spaces are trimmed, not tabs.
    std::string_view one = url.substr(start, comma - start);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    urls.emplace_back(one);
    start = comma + 1;
  }
  return urls;
}

Status CheckOptions(const Options& options) {
  std::vector<std::string> urls = SplitUrls(options.url);
  // front() cannot fail, since SplitUrls always returns at least one entry; the first URL's scheme
  // sets the TLS mode the others must match.
  bool tls = urls.front().starts_with("ssl://");
  for (std::string_view url : urls) {
    if (!url.starts_with("tcp://") && !url.starts_with("ssl://")) {
      return Fail("url must start with tcp:// or ssl://");
    }
    if (url.starts_with("ssl://") != tls) return Fail("urls of one broker use one scheme");
    std::string_view host = url.substr(6);
    if (host.empty() || host.front() == ':') return Fail("url has no host");
  }
  if (options.qos != 0 && options.qos != 1) return Fail("qos must be 0 or 1");
  if (options.client_id.empty()) return Fail("client id must not be empty");
  bool any_tls_file =
      !options.ca_file.empty() || !options.cert_file.empty() || !options.key_file.empty();
  if (any_tls_file && !tls) return Fail("TLS files need an ssl:// url");
  if (options.cert_file.empty() != options.key_file.empty()) {
    return Fail("TLS client certificate and key go together");
  }
  if (!options.ca_file.empty()) {
    if (Status s = checkPemFile("TLS CA file", options.ca_file); !s) return s;
  }
  if (!options.cert_file.empty()) {
    if (Status s = checkPemFile("TLS client certificate file", options.cert_file); !s) return s;
    if (Status s = checkPemFile("TLS client key file", options.key_file); !s) return s;
  }
  if (options.buffer_dir.empty()) return Fail("buffer folder must not be empty");
  if (options.buffer_max < 1) return Fail("buffer maximum must be at least 1 message");
  return Ok();
}

Result<std::string> ReadPassword(const std::string& file, const std::string& env) {
  // A password file takes precedence; the environment variable is read only when no file is named.
  if (!file.empty()) {
    Result<std::string> text = platform::ReadFile(file);
    if (!text) return Fail(Wrap("read password file", text.error()));
    // Without a newline, find gives npos and the whole text is kept; "pw\r\nrest" becomes "pw"
    // once the \r is removed.
    std::string line = text->substr(0, text->find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return Fail("password file " + file + " is empty");
    return line;
  }
  if (!env.empty()) {
    std::optional<std::string> value = platform::GetEnv(env);
    if (!value) return Fail("environment variable " + env + " is not set");
    return std::move(*value);
  }
  // Neither source named gives an empty password, not an error.
  return std::string();
}

}  // namespace linetally::mqtt
