// SessionResolver finds the session, and its event file, that a route of an
// open/closed pair reads: "GET /api/<x>" reads the open session and
// "GET /api/devices/{id}/<x>" a closed one. Every pair (the JSON and CSV
// downloads, the columns download, the chart series, the report) resolves
// through it, so both routes of a pair fail alike, with a text error:
//   404 "no active device to export"  no session is open, or its event file
//                                      is not attached to the store
//   404 "device not found"            {id} names no closed session (the
//                                      open session's id included)
//
// Thread-safety: Resolve may be called from several threads at once; the
// session owner and the store lock for themselves.

#ifndef LINETALLY_INTERNAL_HANDLERS_SESSION_RESOLVER_H_
#define LINETALLY_INTERNAL_HANDLERS_SESSION_RESOLVER_H_

#include <optional>
#include <string>

#include "internal/handlers/http.h"
#include "internal/sessions/registry.h"

namespace linetally::storage {
class Store;
}
namespace linetally::collector {
class SessionOwner;
}

namespace linetally::handlers {

// Which session a route reads.
enum class SessionScope {
  kOpen,    // the open session
  kClosed,  // the closed session named by the path value "id"
};

struct ResolvedSession {
  sessions::DeviceRecord record;
  std::string path;  // the session's event file
  SessionScope scope;
};

class SessionResolver {
 public:
  // `store` and `session_owner` are shared, not owned; they outlive the
  // resolver.
  SessionResolver(storage::Store* store, const collector::SessionOwner* session_owner);

  // The session `r` names in `scope`; nothing when there is none, after
  // answering `w` with the 404 above.
  std::optional<ResolvedSession> Resolve(SessionScope scope, ResponseWriter& w, Request& r) const;

 private:
  storage::Store* const store_;
  const collector::SessionOwner* const sessions_;
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_SESSION_RESOLVER_H_
