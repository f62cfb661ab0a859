// SessionOwner runs the life of a device session, the one place where the
// registry, the event store and the controller change together:
//   Connect     tests the device with one poll, opens a session in the
//               registry file and in the in-memory copy, attaches the store
//               to the session's event file and starts polling;
//   Disconnect  stops polling, detaches the store, counts the file's events
//               and closes the session in the registry file and the copy;
//   Resume      at start-up, attaches the store to the session the last run
//               left open and starts polling it again (the registry stays as
//               it is whatever happens).
// A step of Connect that fails ends it and leaves what the steps before it
// did (see SessionFailure); Disconnect goes on past a collector that does not
// stop in time, a failed detach or a file it cannot count (it keeps the
// store's count of the session), and only a failed registry write ends it.
// Each step logs its own failure. The owner also keeps the in-memory copy of
// the registry that the API reads, and is the one place where a session
// record becomes its event file's path.
//
// Thread-safety: every method may be called from any thread. Connect,
// Disconnect and Resume run one at a time; while one runs, one more Connect
// or Disconnect waits for its turn and any further one is refused at once
// (SessionFailure::kBusy), since a connection test can take seconds. Resume
// always waits. The registry copy is guarded by a reader-writer lock that
// the readers hold only to copy; it is never held while the device is
// tested, the store rotates or the controller stops. The store and the
// controller lock for themselves.

#ifndef LINETALLY_INTERNAL_COLLECTOR_SESSION_OWNER_H_
#define LINETALLY_INTERNAL_COLLECTOR_SESSION_OWNER_H_

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/collector/device_status.h"
#include "internal/sessions/registry.h"

namespace linetally::storage {
class Store;
}

namespace linetally::collector {

class Controller;

// A device to open a session for.
struct ConnectRequest {
  std::string ip;          // the address as recorded and polled (no port)
  std::string type;        // device-type code: "iq4" or "cw3"
  int port = 0;            // TCP port; 0 or less: the device type's default
  std::string type_label;  // the type's name in the log ("Metal Detector")
};

// Why Connect or Disconnect stopped, and what it left behind.
enum class SessionFailure {
  kBusy,          // another connect or disconnect runs and one waits: nothing changed
  kUnreachable,   // the connection test failed (cause: text for the user): nothing changed
  kRefused,       // the registry file refused the session (one is open, or it cannot
                  // be read or written): nothing changed
  kAttachFailed,  // session open (file and copy), store detached, not polling
  kStartFailed,   // session open, store attached, not polling
  kNoSession,     // Disconnect with no open session in the copy: nothing changed
  kRecordFailed,  // polling stopped and store detached, the session still open
                  // in the registry file and the copy
  kShuttingDown,  // the program is stopping (BeginShutdown): nothing changed
};

struct SessionError {
  SessionFailure failure;
  std::optional<Error> cause;  // the underlying failure, where there is one
};

template <typename T>
using SessionResult = std::expected<T, SessionError>;

class SessionOwner {
 public:
  // `store` and `controller` are shared, not owned, and outlive the owner;
  // `registry` is the registry as loaded from `state_dir` at start.
  SessionOwner(storage::Store* store, Controller* controller, std::string state_dir,
               sessions::State registry);

  SessionOwner(const SessionOwner&) = delete;
  SessionOwner& operator=(const SessionOwner&) = delete;

  // Opens a session for `request`'s device; the new open record.
  SessionResult<sessions::DeviceRecord> Connect(const ConnectRequest& request);

  // Closes the open session; the closed record, with its event count.
  SessionResult<sessions::DeviceRecord> Disconnect();

  // Called as the program starts to stop, before the controller stops: from
  // here on Connect opens nothing (kShuttingDown), even when its device test
  // was already running, so that no session starts polling after the
  // stop. A Connect already past its test finishes first (the registry
  // write, the attach and the start take no time to speak of), and its
  // session is then stopped with the controller like any other.
  void BeginShutdown();

  // Takes up the open session of the copy, if any: attaches the store and
  // starts polling. Failures are logged ("attach device data file",
  // "resume collector"); the registry is not changed.
  void Resume();

  // A copy of the in-memory registry.
  sessions::State Snapshot() const;
  // The open session, if any.
  std::optional<sessions::DeviceRecord> Current() const;
  // The first closed session whose id is `id` (exactly); nothing for an
  // empty or unknown id, the open session's included.
  std::optional<sessions::DeviceRecord> Closed(std::string_view id) const;

  // Whether the open session's device answers (see DeviceStatus); nothing
  // without an open session. A session that is not being polled (its
  // collector could not start) has no data since its newest event.
  std::optional<DeviceStatusReport> ReportDeviceStatus() const;

  // The event file of `record`: its data-file name in the state directory's
  // data directory.
  std::string FilePath(const sessions::DeviceRecord& record) const;

  // The state directory the registry was loaded from.
  const std::string& state_dir() const { return state_dir_; }

 private:
  // A turn for Connect or Disconnect; nothing when one runs and one waits.
  std::optional<std::unique_lock<std::mutex>> takeTurn();

  storage::Store* const store_;
  Controller* const controller_;
  const std::string state_dir_;
  const std::string data_dir_;

  mutable std::shared_mutex mu_;  // guards registry_
  sessions::State registry_;

  std::mutex shutdown_mu_;      // held from the shutdown check to the controller's start
  bool shutting_down_ = false;  // guarded by shutdown_mu_

  std::mutex turn_mu_;                     // held by the running Connect, Disconnect or Resume
  std::atomic<bool> turn_waiting_{false};  // one more waits for turn_mu_
};

}  // namespace linetally::collector

#endif  // LINETALLY_INTERNAL_COLLECTOR_SESSION_OWNER_H_
