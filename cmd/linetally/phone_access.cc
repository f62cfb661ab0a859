/*
 * Builds the phone-access route as a closure over the bound port, the API handler set and the
 * address finder. The address is looked up anew on every request, so a network joined later is
 * picked up by the next enable. Only a found address changes the handler set's stored URL.
 */
#include "cmd/linetally/phone_access.h"

#include <cstdio>

#include "internal/base/log.h"

namespace linetally::shell {

httpserver::HandlerFunc NewPhoneAccessHandler(int port, handlers::Handler* api,
                                              std::function<std::string()> find_address) {
  return [port, api, find_address = std::move(find_address)](httpserver::ResponseWriter& w,
                                                             httpserver::Request&) {
    std::string ip = find_address();
    w.SetHeader("Content-Type", "application/json");
    // Without an address, the answer is 503 and no URL is stored; a URL set by an earlier enable
    // stays.
    if (ip.empty()) {
      w.WriteHeader(503);
      Status written = w.Write(
          "{\"error\":\"No network address found. Are you connected to a network?\"}\n");
      if (!written) log::Warn("failed to write error response", {{"error", written.error()}});
      return;
    }
    char url[64];
    std::snprintf(url, sizeof(url), "http://%s:%d", ip.c_str(), port);
    api->SetNetworkURL(url);
    log::Info("phone access enabled", {{"url", url}});
    // The URL holds only digits, dots, colons and slashes: nothing to escape.
    std::string body = std::string("{\"network_url\":\"") + url + "\",\"status\":\"enabled\"}";
    w.WriteHeader(200);
    Status written = w.Write(body);
    if (!written) log::Warn("failed to write network response", {{"error", written.error()}});
  };
}

}  // namespace linetally::shell
