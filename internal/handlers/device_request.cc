#include "internal/handlers/device_request.h"

#include <simdjson.h>

#include "internal/base/integer.h"
#include "internal/base/utf8.h"
#include "internal/handlers/device_host.h"
#include "internal/handlers/http.h"

namespace linetally::handlers {

namespace {

namespace od = simdjson::ondemand;

// Reads a JSON string or null into *out; false for any other type.
bool readText(od::value value, std::string* out) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type == od::json_type::null) return true;
  if (type != od::json_type::string) return false;
  std::string_view text;
  if (value.get_string().get(text)) return false;
  *out = std::string(text);
  return true;
}

// Reads a JSON integer or null into *out; false for a fraction, an exponent,
// a number out of range or any other type.
bool readInteger(od::value value, int64_t* out) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type == od::json_type::null) return true;
  if (type != od::json_type::number) return false;
  std::string_view raw = value.raw_json_token();
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t n = 0;
  if (value.get_int64().get(n)) return false;
  *out = n;
  return true;
}

// The length of the white space character at s[i] (ASCII or Unicode), or 0.
size_t spaceLength(std::string_view s, size_t i) {
  const char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  uint32_t rune = 0;
  size_t length = DecodeUtf8(s, i, &rune);
  return length != 0 && IsUnicodeSpace(rune) ? length : 0;
}

// The length of the white space character that ends at s[end], or 0. UTF-8
// sequences are at most 4 bytes long.
size_t spaceLengthBefore(std::string_view s, size_t end) {
  for (size_t length = 1; length <= 4 && length <= end; ++length) {
    uint32_t rune = 0;
    const size_t start = end - length;
    if (DecodeUtf8(s, start, &rune) == length) return spaceLength(s, start) == length ? length : 0;
  }
  return 0;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first JSON value of `body`, from its first byte after JSON white space
// to its last, when it is an object or null: anything after it is not the
// request's business. Nothing when the body starts with anything else or
// the object never closes. The object's brackets and strings are only
// matched here; the parser checks the value itself.
std::optional<std::string_view> firstJsonValue(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && isJsonSpace(body[start])) ++start;
  std::string_view rest = body.substr(start);
  if (rest.starts_with("null")) return rest.substr(0, 4);
  if (!rest.starts_with('{')) return std::nullopt;
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return rest.substr(0, i + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t length = spaceLength(s, 0);
    if (length == 0) break;
    s.remove_prefix(length);
  }
  while (!s.empty()) {
    size_t length = spaceLengthBefore(s, s.size());
    if (length == 0) break;
    s.remove_suffix(length);
  }
  return s;
}

std::optional<DeviceTarget> ParseDeviceTarget(std::string_view ip, int64_t port) {
  for (char c : ip) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return std::nullopt;
  }
  std::string_view host = ip;
  std::string_view port_text;
  bool has_port = false;
  if (!ip.empty() && ip.front() == '[') {
    size_t close = ip.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = ip.substr(1, close - 1);
    std::string_view rest = ip.substr(close + 1);
    // Brackets only ever enclose an IPv6 literal.
    if (!IsIpv6Literal(host)) return std::nullopt;
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    size_t first = ip.find(':');
    // One colon separates a port; more than one make a bare IPv6 literal.
    if (first != std::string_view::npos && ip.find(':', first + 1) == std::string_view::npos) {
      host = ip.substr(0, first);
      port_text = ip.substr(first + 1);
      has_port = true;
    }
  }
  if (!IsDeviceHost(host)) return std::nullopt;

  DeviceTarget target;
  target.host = std::string(host);
  target.Port = port;
  if (has_port) {
    if (port > 0) return std::nullopt;
    std::expected<uint16_t, IntegerError> value = ParseInteger<uint16_t>(port_text);
    if (!value || *value < 1) return std::nullopt;
    target.Port = *value;
  }
  return target;
}

std::optional<DeviceRequest> DecodeDeviceRequest(std::string_view body) {
  try {
    std::optional<std::string_view> value = firstJsonValue(body);
    if (!value) return std::nullopt;
    simdjson::padded_string padded(*value);
    od::parser parser;
    od::document doc;
    if (parser.iterate(padded).get(doc)) return std::nullopt;
    od::json_type type;
    if (doc.type().get(type)) return std::nullopt;
    DeviceRequest request;
    if (type == od::json_type::null) {
      bool is_null = false;
      if (doc.is_null().get(is_null) || !is_null) return std::nullopt;
      return request;
    }
    if (type != od::json_type::object) return std::nullopt;
    od::object object;
    if (doc.get_object().get(object)) return std::nullopt;
    for (auto field_result : object) {
      od::field field;
      if (std::move(field_result).get(field)) return std::nullopt;
      std::string_view key;
      if (field.unescaped_key().get(key)) return std::nullopt;
      od::value value = field.value();
      if (EqualsIgnoreCase(key, "ip")) {
        if (!readText(value, &request.IP)) return std::nullopt;
      } else if (EqualsIgnoreCase(key, "device_type")) {
        if (!readText(value, &request.DeviceType)) return std::nullopt;
      } else if (EqualsIgnoreCase(key, "port")) {
        if (!readInteger(value, &request.Port)) return std::nullopt;
      }
      // Other members are skipped.
    }
    return request;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace linetally::handlers
