// The device session registry: the open session and every closed one, kept
// across restarts in "state.json" in the state directory, and the layout of
// that directory: the directory itself (mode 0700), state.json (0600), and
// data/ with one "events-<id>.jsonl" per session, which the event store
// creates.
//
// The file is the record of truth for MarkDeviceConnected and
// MarkDeviceDisconnected: each reads it afresh, changes it and replaces it
// through a temporary file, so an interrupted write never leaves a broken
// registry. The functions take no lock; callers run the two marking
// operations one at a time.

#ifndef LINETALLY_INTERNAL_SESSIONS_REGISTRY_H_
#define LINETALLY_INTERNAL_SESSIONS_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/device_port.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace linetally::sessions {

// One device session.
struct DeviceRecord {
  std::string ID;                      // "dev-" and 8 lower-case hex digits
  std::string IP;                      // device address, without a port
  std::string Type;                    // "iq4" or "cw3"
  int Port = kDefaultDevicePort;       // device TCP port
  bool Checksum = false;               // frames carry a checksum byte (found by the connection test)
  Time ConnectedAt;                    // UTC, whole seconds
  std::optional<Time> DisconnectedAt;  // absent while the session is open
  std::string DataFile;                // "events-<id>.jsonl"
  int64_t EventCount = 0;              // counted when closed; 0 while open

  bool operator==(const DeviceRecord&) const = default;
};

// The registry.
struct State {
  std::optional<DeviceRecord> CurrentDevice;  // the open session, if any
  std::vector<DeviceRecord> DeviceHistory;    // closed sessions, oldest first

  bool operator==(const State&) const = default;
};

// The state directory: `option` unchanged when not empty, else the home
// directory joined with ".tessaline" and "linetally".
// Error: "get home directory: <cause>".
Result<std::string> ResolveStateDir(std::string_view option);

// state directory / "state.json".
std::string StatePath(std::string_view state_dir);
// state directory / "data".
std::string DataDir(std::string_view state_dir);

// Loads the registry, creating the directory (0700) and an empty "state.json"
// (0600) on first start. Errors: "read state file: <cause>", "parse state file: <cause>",
// "create state directory: <cause>", "write state file: <cause>".
Result<State> LoadOrCreate(std::string_view state_dir);

// Opens a new session for the device on `port`, polled with frame checksums
// when `checksum` is true, and records it in the file. The caller has put in
// the device type's default port where none was given. Errors: "a device is
// already connected: <ip>", "invalid device port: <port>" (0 or less, or
// above 65535, which the file could not hold) and those of the file.
Result<DeviceRecord> MarkDeviceConnected(std::string_view state_dir, std::string_view ip,
                                         std::string_view device_type, int port,
                                         bool checksum = false);

// Closes the open session with `event_count` events and moves it to the end
// of the history. Error: "no device is currently connected" and those of the file.
Result<DeviceRecord> MarkDeviceDisconnected(std::string_view state_dir, int64_t event_count);

// Encodes `state` as the content of state.json (indented, no final line feed,
// "{}" when empty).
std::string EncodeState(const State& state);
// Decodes the content of state.json. Error: the parse failure (unwrapped).
Result<State> DecodeState(std::string_view json);

// The registry file as it is now. Errors: "read state file: <cause>" (a missing
// file included), "parse state file: <cause>".
Result<State> readState(std::string_view state_dir);

// Replaces state.json with `state`. Errors: "create state directory: <cause>",
// "write state file: <cause>".
Status persistState(std::string_view state_dir, const State& state);

// Fills a buffer with random bytes; the platform's cryptographic source by
// default. Replaceable for tests.
using RandomSource = std::function<Status(uint8_t* out, size_t n)>;

// A new session id that names neither the open session nor a closed one of
// `state`. Error: "generate device id: <cause>".
Result<std::string> newDeviceID(const State& state);
Result<std::string> newDeviceID(const State& state, const RandomSource& random);

}  // namespace linetally::sessions

#endif  // LINETALLY_INTERNAL_SESSIONS_REGISTRY_H_
