// The HTTP server's names as the API uses them. The API's routes are written
// against the general server of internal/httpserver (requests, response
// writers, the router and the response conventions); this header brings
// those names into the API's namespace, so that a route reads
// `ResponseWriter& w, Request& r` as it would inside the server.
//
// Names only: each keeps the thread-safety of its own header.

#ifndef LINETALLY_INTERNAL_HANDLERS_HTTP_H_
#define LINETALLY_INTERNAL_HANDLERS_HTTP_H_

#include "internal/httpserver/request.h"
#include "internal/httpserver/response_writer.h"
#include "internal/httpserver/responses.h"
#include "internal/httpserver/router.h"

namespace linetally::handlers {

using httpserver::DoneWatch;
using httpserver::EqualsIgnoreCase;
using httpserver::ErrorForm;
using httpserver::HandlerFunc;
using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::Router;
using httpserver::writeJSON;
using httpserver::WriteJsonError;
using httpserver::WriteTextError;

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_HTTP_H_
