#include "internal/handlers/session_resolver.h"

#include "internal/collector/session_owner.h"
#include "internal/storage/store.h"

namespace linetally::handlers {

SessionResolver::SessionResolver(storage::Store* store,
                                 const collector::SessionOwner* session_owner)
    : store_(store), sessions_(session_owner) {}

std::optional<ResolvedSession> SessionResolver::Resolve(SessionScope scope, ResponseWriter& w,
                                                        Request& r) const {
  if (scope == SessionScope::kClosed) {
    std::optional<sessions::DeviceRecord> record = sessions_->Closed(r.PathValue("id"));
    if (!record) {
      WriteTextError(w, 404, "device not found");
      return std::nullopt;
    }
    std::string path = sessions_->FilePath(*record);
    return ResolvedSession{std::move(*record), std::move(path), scope};
  }
  // The session owner opens a session before it attaches the store to the
  // session's file, and detaches the store before it closes the session: an
  // attached file always has its open session.
  std::optional<sessions::DeviceRecord> record = sessions_->Current();
  std::string path = store_->FilePath();
  if (!record || path.empty()) {
    WriteTextError(w, 404, "no active device to export");
    return std::nullopt;
  }
  return ResolvedSession{std::move(*record), std::move(path), scope};
}

}  // namespace linetally::handlers
