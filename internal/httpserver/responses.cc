/*
 * Builds route responses on a ResponseWriter: the JSON error serializes {"error": message} with
 * JsonWriter and passes it to writeJSON, while the text error sends the message as plain text.
 */
#include "internal/httpserver/responses.h"

#include <string>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"

namespace linetally::httpserver {

void writeJSON(ResponseWriter& w, int status, std::string_view json) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  Status written = w.Write(json);
  // The line feed is written only when the JSON itself went out, so a failed write is logged once.
  if (written) written = w.Write("\n");
  if (!written) log::Warn("failed to write JSON response", {{"error", written.error()}});
}

void WriteJsonError(ResponseWriter& w, int status, std::string_view message) {
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("error");
  json.String(message);
  json.EndObject();
  writeJSON(w, status, body);
}

void WriteTextError(ResponseWriter& w, int status, std::string_view message) {
  // A length set earlier would not match this new body, so it is removed before the status is
  // fixed.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace linetally::httpserver
