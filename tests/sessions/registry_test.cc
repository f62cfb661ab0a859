/*
 * Checks the session registry: where the state directory lies, how LoadOrCreate makes and reads
 * state.json, and how MarkDeviceConnected and MarkDeviceDisconnected move one record from
 * current_device into device_history with an exact byte layout. Each Mark call reads the file from
 * disk and writes it back, so LoadOrCreate must run first. Once the file is gone, the Mark calls
 * fail instead of making it again. Further tests pin the port and checksum members, the decoding
 * rules, the plain-name rule for data_file, persist failures, and how newDeviceID draws again on a
 * collision through an injected random source.
 */
#include "internal/sessions/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/platform_testing.h"
#include "tests/common/temp_dir.h"

namespace linetally::sessions {
namespace {

using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WriteFileOrDie;

// Checks a file's permission bits where the system has them.
void expectMode(const std::string& path, unsigned mode) {
  // Systems without permission bits skip the check, so it passes there.
  if (!platform::HasFileModes()) return;
  auto info = platform::Stat(path);
  ASSERT_TRUE(info) << path;
  // Masking with 0777 keeps the permission bits and drops the file-type bits.
  EXPECT_EQ(info->mode & 0777, mode) << path;
}

TEST(StateDirTest, Layout) {
  // A given directory comes back unchanged, not cleaned up: "/x//y/" keeps its doubled and
  // trailing slashes.
  EXPECT_EQ(*ResolveStateDir("rel/dir"), "rel/dir");
  EXPECT_EQ(*ResolveStateDir("/x//y/"), "/x//y/");
  EXPECT_EQ(StatePath("/s"), platform::JoinPath("/s", "state.json"));
  EXPECT_EQ(DataDir("/s"), platform::JoinPath("/s", "data"));

  // The default lies under the home directory; point HOME somewhere harmless.
  TempDir home;
  const char* variable = platform::HomeVariable();
  const std::optional<std::string> saved = platform::GetEnv(variable);
  ASSERT_EQ(platform::SetEnv(variable, home.path()), Ok());
  auto dir = ResolveStateDir("");
  // The variable is put back before dir is checked, so a failed assertion cannot leave it pointing
  // at the temporary directory.
  ASSERT_EQ(platform::SetEnv(variable, saved), Ok());
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, platform::JoinPath(platform::JoinPath(home.path(), ".tessaline"), "linetally"));
}

TEST(RegistryTest, FirstStartCreatesAnEmptyRegistry) {
  TempDir tmp;
  // Neither level exists yet, and LoadOrCreate creates both.
  const std::string dir = tmp.path() + "/state/nested";
  auto state = LoadOrCreate(dir);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->CurrentDevice);
  EXPECT_TRUE(state->DeviceHistory.empty());
  // An empty registry is written as just "{}".
  EXPECT_EQ(ReadFileOrEmpty(dir + "/state.json"), "{}");
  // The directory is 0700 and the file is 0600.
  expectMode(dir, 0700);
  expectMode(dir + "/state.json", 0600);
}

TEST(RegistryTest, ConnectAndDisconnectWriteTheFileByteForByte) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_TRUE(LoadOrCreate(dir));

  const Time before = Time::Now();
  auto opened = MarkDeviceConnected(dir, "192.168.1.50", "iq4", kDefaultDevicePort);
  ASSERT_TRUE(opened) << opened.error().message();
  // IDs are "dev-" followed by eight lowercase hex digits.
  EXPECT_TRUE(std::regex_match(opened->ID, std::regex("dev-[0-9a-f]{8}"))) << opened->ID;
  EXPECT_EQ(opened->DataFile, "events-" + opened->ID + ".jsonl");
  // The connect time has whole seconds and a zero offset.
  EXPECT_EQ(opened->ConnectedAt.nanos, 0);
  EXPECT_EQ(opened->ConnectedAt.offset_seconds, 0);
  EXPECT_GE(opened->ConnectedAt.seconds, before.seconds);
  EXPECT_FALSE(opened->DisconnectedAt);
  EXPECT_EQ(opened->EventCount, 0);

  const std::string connected = FormatRFC3339(opened->ConnectedAt);
  // The expected text has two-space indents and the members in the order id, ip, type,
  // connected_at, data_file, event_count. It has no port, checksum, disconnected_at or
  // device_history while those are default or empty.
  const std::string open_file = "{\n"
                                "  \"current_device\": {\n"
                                "    \"id\": \"" + opened->ID + "\",\n"
                                "    \"ip\": \"192.168.1.50\",\n"
                                "    \"type\": \"iq4\",\n"
                                "    \"connected_at\": \"" + connected + "\",\n"
                                "    \"data_file\": \"" + opened->DataFile + "\",\n"
                                "    \"event_count\": 0\n"
                                "  }\n"
                                "}";
  EXPECT_EQ(ReadFileOrEmpty(StatePath(dir)), open_file);

  // A second connect is refused and leaves the file alone.
  auto again = MarkDeviceConnected(dir, "10.0.0.9", "cw3", kDefaultDevicePort);
  ASSERT_FALSE(again);
  // The refusal names the IP of the device that is already open.
  EXPECT_EQ(again.error().message(), "a device is already connected: 192.168.1.50");
  EXPECT_EQ(ReadFileOrEmpty(StatePath(dir)), open_file);

  // Disconnecting stamps the time, stores the event count and moves the record into
  // device_history, and current_device disappears from the file.
  auto closed = MarkDeviceDisconnected(dir, 42);
  ASSERT_TRUE(closed) << closed.error().message();
  ASSERT_TRUE(closed->DisconnectedAt);
  EXPECT_EQ(closed->EventCount, 42);
  EXPECT_EQ(closed->ID, opened->ID);
  EXPECT_EQ(ReadFileOrEmpty(StatePath(dir)),
            "{\n"
            "  \"device_history\": [\n"
            "    {\n"
            "      \"id\": \"" + opened->ID + "\",\n"
            "      \"ip\": \"192.168.1.50\",\n"
            "      \"type\": \"iq4\",\n"
            "      \"connected_at\": \"" + connected + "\",\n"
            "      \"disconnected_at\": \"" + FormatRFC3339(*closed->DisconnectedAt) + "\",\n"
            "      \"data_file\": \"" + opened->DataFile + "\",\n"
            "      \"event_count\": 42\n"
            "    }\n"
            "  ]\n"
            "}");

  auto none = MarkDeviceDisconnected(dir, 1);
  ASSERT_FALSE(none);
  // With nothing open, a disconnect fails instead of writing.
  EXPECT_EQ(none.error().message(), "no device is currently connected");
  // Rewrites keep the file at 0600.
  expectMode(StatePath(dir), 0600);
}

TEST(RegistryTest, SurvivesAReload) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_TRUE(LoadOrCreate(dir));
  // 10011 is not the default port, so it must be written and read back.
  ASSERT_TRUE(MarkDeviceConnected(dir, "10.0.0.1", "cw3", 10011));
  ASSERT_TRUE(MarkDeviceDisconnected(dir, 7));
  auto open = MarkDeviceConnected(dir, "10.0.0.2", "iq4", kDefaultDevicePort);
  ASSERT_TRUE(open);

  auto state = LoadOrCreate(dir);
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->CurrentDevice);
  // Reloading gives back the open record exactly as MarkDeviceConnected returned it.
  EXPECT_EQ(*state->CurrentDevice, *open);
  ASSERT_EQ(state->DeviceHistory.size(), 1u);
  EXPECT_EQ(state->DeviceHistory[0].IP, "10.0.0.1");
  EXPECT_EQ(state->DeviceHistory[0].Port, 10011);
  EXPECT_EQ(state->DeviceHistory[0].EventCount, 7);
  // The port is written only when it is not the default, right after "type".
  const std::string text = ReadFileOrEmpty(StatePath(dir));
  // Inside device_history the members are indented six spaces, and port follows type.
  EXPECT_NE(text.find("\"type\": \"cw3\",\n      \"port\": 10011,\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("10010"), std::string::npos) << text;
}

// The registry writes only ports that it reads back, and a port is always
// given: the session owner puts in the device type's default.
TEST(RegistryTest, PortsTheFileCanHold) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_TRUE(LoadOrCreate(dir));
  // 70000 is above the largest TCP port, and 0 and -1 are below the smallest. Each is refused
  // before the file is touched, so the file stays "{}".
  for (int port : {70000, 0, -1}) {
    auto refused = MarkDeviceConnected(dir, "1.2.3.4", "iq4", port);
    ASSERT_FALSE(refused) << port;
    EXPECT_EQ(refused.error().message(), "invalid device port: " + std::to_string(port));
    EXPECT_EQ(ReadFileOrEmpty(StatePath(dir)), "{}");
  }

  // The default port is the file's meaning of a record without one.
  auto default_port = MarkDeviceConnected(dir, "1.2.3.4", "iq4", kDefaultDevicePort);
  ASSERT_TRUE(default_port) << default_port.error().message();
  EXPECT_EQ(default_port->Port, kDefaultDevicePort);
  // The default port is left out of the file and reloads as the default.
  EXPECT_EQ(ReadFileOrEmpty(StatePath(dir)).find("\"port\""), std::string::npos);
  auto state = LoadOrCreate(dir);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state->CurrentDevice, *default_port);
}

// "checksum" is written only when on, right after "port" (or "type"), and a
// file without it reads as off.
TEST(RegistryTest, ChecksumSettingIsKeptAndWrittenOnlyWhenOn) {
  struct Case {
    int port;
    bool checksum;
    const char* expected;  // nullptr: no "checksum" member at all
  };
  // Members of current_device are indented four spaces. With a non-default port, checksum follows
  // port; with the default port it follows type; when off, it is not written.
  const Case cases[] = {
      {10011, true, "\"port\": 10011,\n    \"checksum\": true,\n    \"connected_at\""},
      {kDefaultDevicePort, true, "\"type\": \"cw3\",\n    \"checksum\": true,\n"},
      {10011, false, nullptr},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string dir = tmp.path();
    ASSERT_TRUE(LoadOrCreate(dir));
    auto open = MarkDeviceConnected(dir, "10.0.0.1", "cw3", c.port, c.checksum);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->Checksum, c.checksum);
    const std::string text = ReadFileOrEmpty(StatePath(dir));
    if (c.expected == nullptr) {
      EXPECT_EQ(text.find("checksum"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
    // The history record keeps the checksum setting after the disconnect and the reload.
    ASSERT_TRUE(MarkDeviceDisconnected(dir, 3));
    auto state = LoadOrCreate(dir);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->DeviceHistory.size(), 1u);
    EXPECT_EQ(state->DeviceHistory[0].Checksum, c.checksum);
  }
  // A record without checksum reads as off; a value that is not a boolean is refused.
  auto old = DecodeState(R"({"current_device": {"id": "dev-00000001", "type": "cw3"}})");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->CurrentDevice->Checksum);
  EXPECT_FALSE(DecodeState(R"({"current_device": {"checksum": "yes"}})"));
}

TEST(RegistryTest, DecodingRules) {
  // Member names match regardless of case ("Current_Device", "ID"), unknown members of any shape
  // are skipped, nulls read as absent, and a record without a port gets the default.
  auto state = DecodeState(R"({
    "Current_Device": {"ID": "dev-0a1b2c3d", "ip": "1.2.3.4", "unknown": [1, {"x": null}],
                       "connected_at": "2026-06-24T20:57:20.5+02:00", "disconnected_at": null,
                       "event_count": null},
    "device_history": [{"id": "dev-00000001", "port": 10012, "disconnected_at": "2026-06-24T18:57:20Z"}],
    "extra": "ignored"})");
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->CurrentDevice);
  EXPECT_EQ(state->CurrentDevice->ID, "dev-0a1b2c3d");
  EXPECT_EQ(state->CurrentDevice->Port, kDefaultDevicePort);
  // ".5" gives 500000000 ns, and "+02:00" gives an offset of 7200 s.
  EXPECT_EQ(state->CurrentDevice->ConnectedAt, (Time{1782327440, 500000000, 7200}));
  EXPECT_FALSE(state->CurrentDevice->DisconnectedAt);
  ASSERT_EQ(state->DeviceHistory.size(), 1u);
  EXPECT_EQ(state->DeviceHistory[0].Port, 10012);
  ASSERT_TRUE(state->DeviceHistory[0].DisconnectedAt);

  // Each of these is refused: empty text, a truncated object, a top-level array, a device that is
  // not an object, a count in quotes, an unreadable time, a history that is not an array, a port
  // out of range, and a second value after the first.
  const char* broken[] = {
      "",
      "{",
      "[]",
      R"({"current_device": "x"})",
      R"({"current_device": {"event_count": "3"}})",
      R"({"current_device": {"connected_at": "yesterday"}})",
      R"({"device_history": {}})",
      R"({"device_history": [{"port": 70000}]})",
      R"({} {})",
  };
  for (const char* text : broken) EXPECT_FALSE(DecodeState(text)) << text;
}

// The store writes to the data directory joined with a record's data_file,
// and the registry file may have been edited by hand: only a plain file
// name is taken.
TEST(RegistryTest, DataFileMustBeAPlainFileName) {
  // Accepted are names with no separator and no parent step, including the empty name and one that
  // merely starts with "..". Refused are parent paths, absolute paths, either slash, a drive
  // prefix, "." and "..", a newline, and NUL, whether raw or escaped. The raw-NUL case is built
  // with length 10 so that the std::string keeps the bytes after the NUL.
  const struct {
    std::string data_file;  // JSON text of the member
    bool accepted;
  } cases[] = {
      {R"("events-dev-0a1b2c3d.jsonl")", true},
      {R"("")", true},
      {R"("..events.jsonl")", true},
      {R"("../../x.jsonl")", false},
      {R"("/etc/passwd")", false},
      {R"("sub/x.jsonl")", false},
      {R"("..\x.jsonl")", false},
      {R"("C:x.jsonl")", false},
      {R"("..")", false},
      {R"(".")", false},
      {R"("x
.jsonl")",
       false},
      {std::string("\"x\0.jsonl\"", 10), false},  // a raw NUL inside the name
      {R"("x\u0000.jsonl")", false},
  };
  for (const auto& c : cases) {
    // Each value is tried in current_device and in device_history, so both kinds of record get the
    // same check.
    for (const std::string& text :
         {R"({"current_device": {"id": "dev-0a1b2c3d", "data_file": )" + c.data_file + "}}",
          R"({"device_history": [{"id": "dev-0a1b2c3d", "data_file": )" + c.data_file + "}]}"}) {
      auto state = DecodeState(text);
      EXPECT_EQ(state.has_value(), c.accepted) << text;
    }
  }
  TempDir tmp;
  WriteFileOrDie(StatePath(tmp.path()), R"({"device_history": [{"id": "dev-0a1b2c3d", "data_file": "../../x.jsonl"}]})");
  auto loaded = LoadOrCreate(tmp.path());
  ASSERT_FALSE(loaded);
  // LoadOrCreate wraps the refusal with the record's ID and the offending name.
  EXPECT_EQ(loaded.error().message(),
            "parse state file: device record \"dev-0a1b2c3d\": data_file \"../../x.jsonl\" is not a plain file name");
}

TEST(RegistryTest, BrokenOrMissingRegistryFile) {
  TempDir tmp;
  const std::string dir = tmp.path();
  WriteFileOrDie(StatePath(dir), "{not json");
  auto loaded = LoadOrCreate(dir);
  ASSERT_FALSE(loaded);
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
  EXPECT_EQ(loaded.error().message().rfind("parse state file: ", 0), 0u) << loaded.error().message();

  // After start a registry that went missing is not made again.
  std::filesystem::remove(StatePath(dir));
  const std::string missing = "read state file: open " + StatePath(dir) + ": no such file or directory";
  // The connect reads the file first and fails with a not-found error instead of creating it.
  auto connect = MarkDeviceConnected(dir, "1.2.3.4", "iq4", kDefaultDevicePort);
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message(), missing);
  EXPECT_TRUE(IsNotFound(connect.error()));
  auto disconnect = MarkDeviceDisconnected(dir, 0);
  ASSERT_FALSE(disconnect);
  EXPECT_EQ(disconnect.error().message(), missing);
  // Neither call made the file again.
  EXPECT_FALSE(std::filesystem::exists(StatePath(dir)));
}

// A write interrupted before its rename leaves a stray temporary file; the
// registry itself is still the previous one and loads.
TEST(RegistryTest, InterruptedWriteLeavesTheOldRegistry) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_TRUE(LoadOrCreate(dir));
  auto open = MarkDeviceConnected(dir, "1.2.3.4", "iq4", kDefaultDevicePort);
  ASSERT_TRUE(open);
  // A stray temporary file with truncated content sits beside state.json, and neither the next
  // load nor the next write is disturbed by it.
  WriteFileOrDie(dir + "/.state.json.tmp-Ab12Cd", "{\"current_dev");

  auto state = LoadOrCreate(dir);
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->CurrentDevice);
  EXPECT_EQ(state->CurrentDevice->ID, open->ID);
  ASSERT_TRUE(MarkDeviceDisconnected(dir, 3));
  ASSERT_TRUE(LoadOrCreate(dir));
}

TEST(RegistryTest, PersistFailures) {
  TempDir tmp;
  WriteFileOrDie(tmp.path() + "/file", "");
  // The parent path runs through a regular file, so making the directory fails and the mkdir error
  // is wrapped.
  Status s = persistState(tmp.path() + "/file/state", State{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create state directory: mkdir " + tmp.path() + "/file: not a directory");

  // state.json is a directory: the rename over it fails.
  std::filesystem::create_directories(tmp.path() + "/d/state.json");
  // The rename onto a directory named state.json fails, and only the message prefix is checked.
  s = persistState(tmp.path() + "/d", State{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("write state file: ", 0), 0u) << s.error().message();
}

// A random source that hands out the given 4-byte draws in turn.
RandomSource draws(std::vector<std::array<uint8_t, 4>> draws, int* calls) {
  // Hands out the draws in turn by call count, wrapping around with the modulo, and counts each
  // call in *calls; each request must be for 4 bytes.
  return [draws = std::move(draws), calls](uint8_t* out, size_t n) -> Status {
    EXPECT_EQ(n, 4u);
    const auto& d = draws[static_cast<size_t>(*calls) % draws.size()];
    std::copy(d.begin(), d.end(), out);
    ++*calls;
    return Ok();
  };
}

TEST(NewDeviceIDTest, DrawsAgainOnCollision) {
  State state;
  DeviceRecord open;
  open.ID = "dev-0a1b2c3d";
  DeviceRecord closed;
  closed.ID = "dev-deadbeef";
  state.CurrentDevice = open;
  state.DeviceHistory.push_back(closed);

  int calls = 0;
  // The first two draws repeat the IDs already held by the open and the closed record, so only the
  // third is taken, after three calls.
  auto id = newDeviceID(state, draws({{0x0a, 0x1b, 0x2c, 0x3d}, {0xde, 0xad, 0xbe, 0xef}, {0x00, 0x01, 0xf0, 0xff}},
                                     &calls));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "dev-0001f0ff");
  EXPECT_EQ(calls, 3);

  calls = 0;
  // A source that always repeats a held ID never yields a new one, and newDeviceID returns an
  // error.
  auto stuck = newDeviceID(state, draws({{0xde, 0xad, 0xbe, 0xef}}, &calls));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message().rfind("generate device id: ", 0), 0u);

  // A failing source's error is passed on under the "generate device id: " prefix.
  auto failing = newDeviceID(state, [](uint8_t*, size_t) -> Status {
    return Fail(Error("getrandom: function not implemented"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "generate device id: getrandom: function not implemented");
}

}  // namespace
}  // namespace linetally::sessions
