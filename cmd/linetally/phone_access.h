// Phone access: the route "POST /api/network/enable" finds the workstation's
// address on the local network, forms "http://<ip>:<port>", stores it in the
// API handler set (for the status report and the QR code) and returns it:
//   200 {"network_url":"http://192.168.1.20:8080","status":"enabled"}
//   503 {"error":"No network address found. Are you connected to a network?"}
//
// Thread-safe: enables may run concurrently; the handler set keeps the URL.

#ifndef LINETALLY_CMD_LINETALLY_PHONE_ACCESS_H_
#define LINETALLY_CMD_LINETALLY_PHONE_ACCESS_H_

#include <functional>
#include <string>

#include "internal/handlers/handler.h"
#include "internal/httpserver/router.h"

namespace linetally::shell {

// The phone-access route for the HTTP server on `port`. `findAddress`
// returns the workstation's IPv4 address or empty (networkIP in the program).
httpserver::HandlerFunc NewPhoneAccessHandler(int port, handlers::Handler* api,
                                              std::function<std::string()> find_address);

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_PHONE_ACCESS_H_
