/*
 * Keeps the device session registry in state.json. EncodeState and DecodeState convert between
 * State and JSON, while readState and persistState move it to and from the file.
 * MarkDeviceConnected and MarkDeviceDisconnected each read the file afresh, change the State in
 * memory and write it back, so the file carries the state between calls. The decoder leaves
 * defaults for null or absent members and skips unknown ones, but it enforces types, the port
 * range and plain data file names.
 */
#include "internal/sessions/registry.h"

#include <simdjson.h>

#include <cctype>

#include "internal/base/json_names.h"
#include "internal/base/json_writer.h"
#include "internal/base/platform.h"

namespace linetally::sessions {

namespace dom = simdjson::dom;

namespace {

constexpr const char* kStateFileName = "state.json";
constexpr unsigned kStateDirMode = 0700;
constexpr unsigned kStateFileMode = 0600;
// The largest port a record holds; the decoder refuses a larger one.
constexpr int kMaxDevicePort = 65535;
constexpr const char* kDataDirName = "data";
// How often newDeviceID draws before it gives up on finding an unused id.
constexpr int kMaxIDDraws = 64;

// ---- Encoding ----

void writeTime(JsonWriter& w, const Time& t) { w.String(FormatRFC3339Nano(t)); }

// Port is left out when it equals kDefaultDevicePort, and disconnected_at while the session is
// open; the decoder's defaults bring both back.
void writeRecord(JsonWriter& w, const DeviceRecord& r) {
  w.BeginObject();
  w.Key("id");
  w.String(r.ID);
  w.Key("ip");
  w.String(r.IP);
  w.Key("type");
  w.String(r.Type);
  if (r.Port != kDefaultDevicePort) {
    w.Key("port");
    w.Int(r.Port);
  }
  // Written only when on, so that a file without it reads as before.
  if (r.Checksum) {
    w.Key("checksum");
    w.Bool(true);
  }
  w.Key("connected_at");
  writeTime(w, r.ConnectedAt);
  if (r.DisconnectedAt) {
    w.Key("disconnected_at");
    writeTime(w, *r.DisconnectedAt);
  }
  w.Key("data_file");
  w.String(r.DataFile);
  w.Key("event_count");
  w.Int(r.EventCount);
  w.EndObject();
}

// ---- Decoding ----

Error jsonError(simdjson::error_code code) {
  // Lower-cases the first letter of simdjson's message so it reads as a clause after a "parse
  // state file: " prefix.
  std::string text = simdjson::error_message(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text));
}

Error typeError(std::string_view member, std::string_view want) {
  std::string text = "member \"";
  text.append(member);
  text.append("\" is not ");
  text.append(want);
  return Error(std::move(text));
}

// Each reader leaves *out as it was when the value is null.

Status readString(dom::element value, std::string_view member, std::string* out) {
  if (value.is_null()) return Ok();
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return Fail(typeError(member, "a string"));
  out->assign(text);
  return Ok();
}

Status readInt(dom::element value, std::string_view member, int64_t* out) {
  if (value.is_null()) return Ok();
  int64_t v = 0;
  // Also fails for a fractional number such as 1.5, which is reported as "not an integer".
  if (value.get_int64().get(v) != simdjson::SUCCESS) return Fail(typeError(member, "an integer"));
  *out = v;
  return Ok();
}

Status readBool(dom::element value, std::string_view member, bool* out) {
  if (value.is_null()) return Ok();
  bool v = false;
  if (value.get_bool().get(v) != simdjson::SUCCESS) return Fail(typeError(member, "a boolean"));
  *out = v;
  return Ok();
}

Status readTime(dom::element value, std::string_view member, Time* out) {
  if (value.is_null()) return Ok();
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return Fail(typeError(member, "a string"));
  const std::optional<Time> t = ParseRFC3339(text);
  if (!t) return Fail(Error("member \"" + std::string(member) + "\": " + QuoteText(text) +
                            " is not an RFC 3339 time"));
  *out = *t;
  return Ok();
}

// Fills *r over what it already holds: members absent from the object keep r's values, and unknown
// members are skipped.
Status readRecord(dom::element value, DeviceRecord* r) {
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    return Fail(Error("a device record is not an object"));
  }
  for (dom::key_value_pair field : object) {
    const FoldedName name(field.key);
    const dom::element v = field.value;
    Status s = Ok();
    if (name == "id") {
      s = readString(v, "id", &r->ID);
    } else if (name == "ip") {
      s = readString(v, "ip", &r->IP);
    } else if (name == "type") {
      s = readString(v, "type", &r->Type);
    } else if (name == "port") {
      // Reads into an int64 first so the range can be checked before narrowing to int. For
      // example, 70000 fails as "member "port" is not a port number", while 0 passes here although
      // MarkDeviceConnected refuses it.
      int64_t port = r->Port;
      s = readInt(v, "port", &port);
      if (s && (port < 0 || port > kMaxDevicePort)) s = Fail(typeError("port", "a port number"));
      if (s) r->Port = static_cast<int>(port);
    } else if (name == "checksum") {
      s = readBool(v, "checksum", &r->Checksum);
    } else if (name == "connected_at") {
      s = readTime(v, "connected_at", &r->ConnectedAt);
    } else if (name == "disconnected_at") {
      // An explicit null clears any DisconnectedAt that an earlier member set, unlike other
      // members, where null changes nothing.
      if (v.is_null()) {
        r->DisconnectedAt.reset();
      } else {
        Time t;
        // Parses into a temporary so that a bad time leaves DisconnectedAt unset instead of
        // engaged with a default Time.
        s = readTime(v, "disconnected_at", &t);
        if (s) r->DisconnectedAt = t;
      }
    } else if (name == "data_file") {
      s = readString(v, "data_file", &r->DataFile);
    } else if (name == "event_count") {
      s = readInt(v, "event_count", &r->EventCount);
    }
    // The first bad member ends decoding; later members are not read.
    if (!s) return s;
  }
  return Ok();
}

// True when `name` names a file inside the data directory and nothing else:
// no directory part, no "." or "..", no drive letter, no control character.
// The name comes from a file a user may edit, and the store writes there.
bool isPlainFileName(std::string_view name) {
  // "." and ".." contain no separator, yet they would name the data directory itself or its
  // parent.
  if (name == "." || name == "..") return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// A record whose event file would lie outside the data directory is refused.
// An empty name is left to fail when the file is opened.
Status checkDataFile(const DeviceRecord& record) {
  if (record.DataFile.empty() || isPlainFileName(record.DataFile)) return Ok();
  return Fail(Error("device record " + QuoteText(record.ID) + ": data_file " +
                    QuoteText(record.DataFile) + " is not a plain file name"));
}

Status readStateObject(dom::object object, State* state) {
  for (dom::key_value_pair field : object) {
    const FoldedName name(field.key);
    const dom::element v = field.value;
    if (name == "current_device") {
      if (v.is_null()) {
        state->CurrentDevice.reset();
        continue;
      }
      // A repeated "current_device" member is read over the record decoded before it, so the two
      // merge rather than the second replacing the first.
      DeviceRecord record = state->CurrentDevice.value_or(DeviceRecord{});
      if (auto s = readRecord(v, &record); !s) return s;
      if (auto s = checkDataFile(record); !s) return s;
      state->CurrentDevice = std::move(record);
    } else if (name == "device_history") {
      if (v.is_null()) {
        state->DeviceHistory.clear();
        continue;
      }
      dom::array array;
      if (v.get_array().get(array) != simdjson::SUCCESS) {
        return Fail(typeError("device_history", "an array"));
      }
      std::vector<DeviceRecord> history;
      // A null entry becomes a default record; its empty data_file would pass checkDataFile
      // anyway, so the check is applied only to real records.
      for (dom::element item : array) {
        DeviceRecord record;
        if (!item.is_null()) {
          if (auto s = readRecord(item, &record); !s) return s;
          if (auto s = checkDataFile(record); !s) return s;
        }
        history.push_back(std::move(record));
      }
      // A repeated device_history member replaces the earlier list rather than extending it.
      state->DeviceHistory = std::move(history);
    }
  }
  return Ok();
}

// Writes lower-case hex, high nibble first: the bytes 0x0a, 0xff give "0aff".
std::string toHex(const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// Checks the open session and every closed one, so a new id matches none already in the registry.
bool idInUse(const State& state, std::string_view id) {
  if (state.CurrentDevice && state.CurrentDevice->ID == id) return true;
  for (const auto& record : state.DeviceHistory) {
    if (record.ID == id) return true;
  }
  return false;
}

}  // namespace

Result<std::string> ResolveStateDir(std::string_view option) {
  if (!option.empty()) return std::string(option);
  auto home = platform::HomeDir();
  if (!home) return Fail(Wrap("get home directory", home.error()));
  return platform::JoinPath(platform::JoinPath(*home, ".tessaline"), "linetally");
}

std::string StatePath(std::string_view state_dir) {
  return platform::JoinPath(state_dir, kStateFileName);
}

std::string DataDir(std::string_view state_dir) { return platform::JoinPath(state_dir, kDataDirName); }

std::string EncodeState(const State& state) {
  std::string out;
  JsonWriter w(&out, JsonWriter::Style::kIndented);
  w.BeginObject();
  // Empty sections are left out, so an empty State encodes as a bare object and decodes back to an
  // empty State.
  if (state.CurrentDevice) {
    w.Key("current_device");
    writeRecord(w, *state.CurrentDevice);
  }
  if (!state.DeviceHistory.empty()) {
    w.Key("device_history");
    w.BeginArray();
    for (const auto& record : state.DeviceHistory) writeRecord(w, record);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

Result<State> DecodeState(std::string_view json) {
  dom::parser parser;
  dom::element root;
  if (auto e = parser.parse(json.data(), json.size()).get(root); e != simdjson::SUCCESS) {
    return Fail(jsonError(e));
  }
  State state;
  // A top-level null decodes to an empty registry, the same as "{}".
  if (root.is_null()) return state;
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return Fail(Error("the registry is not a JSON object"));
  }
  if (auto s = readStateObject(object, &state); !s) return std::unexpected(s.error());
  return state;
}

Result<State> readState(std::string_view state_dir) {
  auto data = platform::ReadFile(StatePath(state_dir));
  // Unlike LoadOrCreate, a missing file is an error here, wrapped as "read state file".
  if (!data) return Fail(Wrap("read state file", data.error()));
  auto state = DecodeState(*data);
  if (!state) return Fail(Wrap("parse state file", state.error()));
  return state;
}

Status persistState(std::string_view state_dir, const State& state) {
  const std::string dir(state_dir);
  // Creates the directory first so the write below also succeeds when the directory does not exist
  // yet.
  if (auto s = platform::MkdirAll(dir, kStateDirMode); !s) {
    return Fail(Wrap("create state directory", s.error()));
  }
  // Written to a temporary file and renamed over the registry, so that an
  // interrupted write leaves the previous registry in place.
  if (auto s = platform::WriteFileAtomic(StatePath(dir), EncodeState(state), kStateFileMode); !s) {
    return Fail(Wrap("write state file", s.error()));
  }
  return Ok();
}

Result<State> LoadOrCreate(std::string_view state_dir_option) {
  auto dir = ResolveStateDir(state_dir_option);
  if (!dir) return std::unexpected(dir.error());
  auto data = platform::ReadFile(StatePath(*dir));
  if (data) {
    auto state = DecodeState(*data);
    if (!state) return Fail(Wrap("parse state file", state.error()));
    return state;
  }
  // Only a missing file leads to creating one; any other read failure is returned wrapped.
  if (!IsNotFound(data.error())) return Fail(Wrap("read state file", data.error()));
  if (auto s = platform::MkdirAll(*dir, kStateDirMode); !s) {
    return Fail(Wrap("create state directory", s.error()));
  }
  // On first start an empty State is written, which EncodeState turns into "{}", so later
  // readState calls find a file.
  State state;
  if (auto s = persistState(*dir, state); !s) return std::unexpected(s.error());
  return state;
}

Result<std::string> newDeviceID(const State& state, const RandomSource& random) {
  // Each draw takes 4 random bytes, giving "dev-" and 8 hex digits, such as "dev-09a1ff3c". A
  // collision draws again, up to kMaxIDDraws times, while a failure of the random source ends the
  // loop at once.
  for (int draw = 0; draw < kMaxIDDraws; ++draw) {
    uint8_t bytes[4];
    if (auto s = random(bytes, sizeof(bytes)); !s) return Fail(Wrap("generate device id", s.error()));
    std::string id = "dev-" + toHex(bytes, sizeof(bytes));
    if (!idInUse(state, id)) return id;
  }
  return Fail(Error("generate device id: every id drawn is already in use"));
}

Result<std::string> newDeviceID(const State& state) {
  return newDeviceID(state, [](uint8_t* out, size_t n) {
    return platform::RandomBytes(std::span<uint8_t>(out, n));
  });
}

Result<DeviceRecord> MarkDeviceConnected(std::string_view state_dir_option, std::string_view ip,
                                         std::string_view device_type, int port,
                                         bool checksum) {
  // Checked before the state directory is touched, so a bad port such as 0 or 65536 leaves the
  // file unchanged.
  if (port <= 0 || port > kMaxDevicePort)
    return Fail(Error("invalid device port: " + std::to_string(port)));
  auto dir = ResolveStateDir(state_dir_option);
  if (!dir) return std::unexpected(dir.error());
  auto state = readState(*dir);
  if (!state) return std::unexpected(state.error());
  // Only one session can be open at a time; MarkDeviceDisconnected must close the current one
  // first.
  if (state->CurrentDevice) {
    return Fail(Error("a device is already connected: " + state->CurrentDevice->IP));
  }
  auto id = newDeviceID(*state);
  if (!id) return std::unexpected(id.error());

  DeviceRecord record;
  record.ID = *id;
  record.IP = ip;
  record.Type = device_type;
  record.Port = port;
  record.Checksum = checksum;
  record.ConnectedAt = Time::Now().TruncateToSecond();
  // The event file name follows the id: "dev-09a1ff3c" gives "events-dev-09a1ff3c.jsonl", a plain
  // name that checkDataFile accepts on the next load.
  record.DataFile = "events-" + *id + ".jsonl";
  record.EventCount = 0;
  state->CurrentDevice = record;
  // The record is returned only after the file holds it; if the write fails, the caller gets the
  // error instead.
  if (auto s = persistState(*dir, *state); !s) return std::unexpected(s.error());
  return record;
}

Result<DeviceRecord> MarkDeviceDisconnected(std::string_view state_dir_option, int64_t event_count) {
  auto dir = ResolveStateDir(state_dir_option);
  if (!dir) return std::unexpected(dir.error());
  auto state = readState(*dir);
  if (!state) return std::unexpected(state.error());
  if (!state->CurrentDevice) return Fail("no device is currently connected");

  // A copy is closed and appended, so the history ends with the newest session, and the open slot
  // is emptied in the same write.
  DeviceRecord closed = *state->CurrentDevice;
  closed.DisconnectedAt = Time::Now().TruncateToSecond();
  closed.EventCount = event_count;
  state->DeviceHistory.push_back(closed);
  state->CurrentDevice.reset();
  if (auto s = persistState(*dir, *state); !s) return std::unexpected(s.error());
  return closed;
}

}  // namespace linetally::sessions
