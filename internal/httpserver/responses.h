// How routes answer: a JSON body (writeJSON) and the two error forms, a
// JSON object {"error": "..."} and a plain-text message. The router answers
// 404 and 405 as text, and a refused cross-site POST (403) in the route's form.
// Each function is used on the thread that serves the request.

#ifndef LINETALLY_INTERNAL_HTTPSERVER_RESPONSES_H_
#define LINETALLY_INTERNAL_HTTPSERVER_RESPONSES_H_

#include <string_view>

#include "internal/httpserver/response_writer.h"

namespace linetally::httpserver {

// Sets "Content-Type: application/json", sends `status`, then `json` (one
// compact JSON value) and a line feed. When the write fails the status has
// already gone out: logs warn "failed to write JSON response" with "error".
void writeJSON(ResponseWriter& w, int status, std::string_view json);

// {"error":"<message>"} through writeJSON.
void WriteJsonError(ResponseWriter& w, int status, std::string_view message);

// Sends `status` with "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", no "Content-Length" set before, and the
// message followed by a line feed.
void WriteTextError(ResponseWriter& w, int status, std::string_view message);

}  // namespace linetally::httpserver

#endif  // LINETALLY_INTERNAL_HTTPSERVER_RESPONSES_H_
