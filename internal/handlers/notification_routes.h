// NotificationRoutes are where alarm notifications go, read and changed from
// the page opened on the workstation itself:
//   GET  /api/notifications   the settings (a secret only as "set" or
//                             "not set"), the file's state and the channels'
//   POST /api/notifications   a change: any of the settings file's keys but
//                             the files of secrets, plus "webhook_secret"
//                             and "smtp_password"; saved, then applied
// Both serve requests from a loopback address only: a request from any
// other address gets 403 "notification settings are open only on the
// workstation itself (open the page there at localhost)", so that nobody
// on the network can read the recipients or aim the program's requests at
// another machine. The POST also takes the Host check of the other POST
// routes. A refused change is a 400 with its reason ("smtp_port must be
// between 1 and 65535"); one that cannot be saved a 500 "failed to save
// notification settings: <cause>" with nothing changed.
//
// Thread-safety: the routes run concurrently; one change at a time.

#ifndef LINETALLY_INTERNAL_HANDLERS_NOTIFICATION_ROUTES_H_
#define LINETALLY_INTERNAL_HANDLERS_NOTIFICATION_ROUTES_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/handlers/http.h"
#include "internal/notify/channels.h"

namespace linetally::handlers {

// Whether a peer text ("127.0.0.1:53412", "[::1]:53412") is a loopback
// address of this machine.
bool IsLoopbackPeer(std::string_view peer);

class NotificationRoutes {
 public:
  // Tells a peer text of this machine from another's (tests stand in for
  // another host with it).
  using PeerCheck = std::function<bool(std::string_view peer)>;

  // `channels` are reloaded after each change.
  explicit NotificationRoutes(std::shared_ptr<notify::Channels> channels,
                              PeerCheck is_local = IsLoopbackPeer);

  // Attaches the two routes; they keep `routes` alive.
  static void Register(Router& router, const std::shared_ptr<NotificationRoutes>& routes);

  void HandleGet(ResponseWriter& w, Request& r);
  void HandleChange(ResponseWriter& w, Request& r);

 private:
  void writeSettings(ResponseWriter& w);

  const std::shared_ptr<notify::Channels> channels_;
  const PeerCheck is_local_;
  std::mutex change_mu_;  // one change at a time, from reading to reloading
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_NOTIFICATION_ROUTES_H_
