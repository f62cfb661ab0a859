// The session owner over a real registry file, event store and controller,
// with a fake IQ4 on 127.0.0.1 (or a port nobody listens on) as the device.

#include "internal/collector/session_owner.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/collector/controller.h"
#include "internal/storage/event.h"
#include "internal/storage/event_file.h"
#include "internal/storage/store.h"
#include "tests/collector/fake_device.h"
#include "tests/common/files.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace linetally::collector {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::LogCapture;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFileOrDie;

namespace fs = std::filesystem;

// The open session's ID. It differs from the closed record's ID, so Closed() lookups can tell the
// two apart.
constexpr char kOpenID[] = "dev-0000000f";

// The one finished session that every Rig keeps in its history. Its type, count and disconnect
// time differ from openRecord's, so comparing history entries can tell the records apart.
sessions::DeviceRecord closedRecord() {
  sessions::DeviceRecord record;
  record.ID = "dev-00000001";
  record.IP = "127.0.0.1";
  record.Type = "cw3";
  record.ConnectedAt = Time{1782327440, 0, 0};
  record.DisconnectedAt = Time{1782331040, 0, 0};
  record.DataFile = "events-dev-00000001.jsonl";
  record.EventCount = 12;
  return record;
}

// Its port is the rig's fake device, so Resume can reach it. It has no DisconnectedAt, and its
// DataFile name matches what OpenPath builds.
sessions::DeviceRecord openRecord(int port) {
  sessions::DeviceRecord record;
  record.ID = kOpenID;
  record.IP = "127.0.0.1";
  record.Type = "iq4";
  record.Port = port;
  record.ConnectedAt = Time{1782334640, 0, 0};
  record.DataFile = std::string("events-") + kOpenID + ".jsonl";
  return record;
}

// Timestamps are offset by i seconds from the open record's ConnectedAt. The ID is left for the
// caller to set.
storage::Event makeEvent(int i) {
  storage::Event e;
  e.Timestamp = Time{1782334640 + i, 0, 0};
  e.DeviceIP = "127.0.0.1";
  e.Command = "general";
  e.Success = true;
  e.Data["n"] = std::to_string(i);
  return e;
}

// Where a session starts from.
enum class Start {
  kNone,         // no open session; store detached, not polling
  kLoaded,       // open in the registry file and the copy as loaded at start-up;
                 // its file holds 3 events; store detached, not polling
  kOpen,         // kLoaded with the store attached (ring: the 3 events), not polling
  kOpenPolling,  // kOpen and polling the fake device
};

// A registry directory with one closed session, a store, a controller, a
// fake IQ4 and the owner over them.
struct Rig {
  // The registry file is written first, and the owner is then built over the same State, as if it
  // had loaded that file at start-up. The store attach and collector start come afterwards, so
  // kOpen and kOpenPolling differ from kLoaded only in the store and controller.
  explicit Rig(Start start) {
    sessions::State registry;
    registry.DeviceHistory.push_back(closedRecord());
    if (start != Start::kNone) {
      registry.CurrentDevice = openRecord(device.port());
      std::string lines;
      // Writes events 1 to 3, each line ending in a newline, so the session file holds exactly 3
      // valid lines. The cases that expect a count of 3 rely on this.
      for (int i = 1; i <= 3; ++i) {
        storage::Event e = makeEvent(i);
        e.ID = i;
        storage::AppendEventJSON(&lines, e);
        lines += "\n";
      }
      WriteFileOrDie(OpenPath(), lines);
    }
    Status persisted = sessions::persistState(dir.path(), registry);
    EXPECT_TRUE(persisted) << persisted.error().message();
    owner = std::make_unique<SessionOwner>(store.get(), controller.get(), dir.path(), registry);
    if (start == Start::kOpen || start == Start::kOpenPolling) {
      EXPECT_TRUE(store->Rotate(OpenPath()));
    }
    if (start == Start::kOpenPolling) {
      EXPECT_TRUE(controller->Start("127.0.0.1", "iq4", device.port()));
    }
  }

  // The open record's event file.
  std::string OpenPath() const {
    return (fs::path(dir.path()) / "data" / (std::string("events-") + kOpenID + ".jsonl")).string();
  }

  // A plain file where the data directory goes: no event file can be made.
  void BlockDataDir() {
    // Replaces the data directory with an empty regular file of the same name, so creating any
    // event file under it fails.
    fs::remove_all(fs::path(dir.path()) / "data");
    WriteFileOrDie((fs::path(dir.path()) / "data").string(), "");
  }

  // Reads the registry back from disk. A read failure is recorded as a test failure and yields an
  // empty State.
  sessions::State File() const {
    Result<sessions::State> state = sessions::readState(dir.path());
    EXPECT_TRUE(state) << state.error().message();
    return state.value_or(sessions::State{});
  }

  // Members are built in declaration order, so controller gets a live store. They are destroyed in
  // reverse, so owner goes before the controller and store it points to, and the temp dir goes
  // last.
  TempDir dir;
  FakeDevice device{testing::IQ4Answers()};
  std::unique_ptr<storage::Store> store = storage::Store::New();
  std::unique_ptr<Controller> controller = NewController(store.get());
  std::unique_ptr<SessionOwner> owner;
};

// kConnectUnreachable connects to a free port that nothing listens on.
enum class Act { kConnect, kConnectUnreachable, kDisconnect, kResume };

// The parts of a session's state after the act.
struct After {
  // Whether the registry file on disk has a current device after the act.
  bool open_in_file;
  // Whether the owner's in-memory Snapshot has a current device after the act.
  bool open_in_copy;
  size_t closed;  // closed sessions, in the file and the copy alike
  bool attached;  // the store has an event file
  bool polling;   // the controller runs
};

struct Case {
  std::string name;
  Start start;
  std::function<void(Rig&)> arrange;  // breaks something before the act
  Act act;
  std::optional<SessionFailure> failure;  // nothing: the act succeeds
  std::optional<std::string> cause;       // the start of the failure's text;
                                          // nothing: the failure has no cause
  After after;
  int64_t event_count;  // of the closed record; -1: the file's valid lines
  std::string log;      // a record the act writes
};

// Builds a fresh Rig, runs the case's arrange step, snapshots the owner and captures logs. It then
// performs the single act and checks every expectation the case table lists.
void runCase(const Case& c) {
  SCOPED_TRACE(c.name);
  Rig rig(c.start);
  if (c.arrange) c.arrange(rig);
  // An ASSERT inside an arrange lambda only returns from that lambda, so the fatal failure has to
  // be checked here before the act.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const sessions::State before = rig.owner->Snapshot();
  LogCapture logs;

  std::optional<SessionError> failed;
  std::optional<sessions::DeviceRecord> record;
  switch (c.act) {
    case Act::kConnect:
    case Act::kConnectUnreachable: {
      const int port = c.act == Act::kConnect ? rig.device.port() : testing::PickFreePort();
      SessionResult<sessions::DeviceRecord> opened =
          rig.owner->Connect({.ip = "127.0.0.1", .type = "iq4", .port = port, .type_label = "Metal Detector"});
      if (opened) {
        record = *opened;
      } else {
        failed = opened.error();
      }
      break;
    }
    case Act::kDisconnect: {
      SessionResult<sessions::DeviceRecord> closed = rig.owner->Disconnect();
      if (closed) {
        record = *closed;
      } else {
        failed = closed.error();
      }
      break;
    }
    case Act::kResume:
      rig.owner->Resume();
      break;
  }

  if (c.failure) {
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->failure, *c.failure);
    // Whether a cause exists must match the case. An expected cause of "" accepts any cause text,
    // because every string starts with it.
    ASSERT_EQ(failed->cause.has_value(), c.cause.has_value());
    if (c.cause) {
      EXPECT_TRUE(failed->cause->message().starts_with(*c.cause)) << failed->cause->message();
    }
  } else {
    // On an unexpected failure, prints the failure's enum value as a number.
    ASSERT_FALSE(failed.has_value()) << static_cast<int>(failed->failure);
  }

  const sessions::State file = rig.File();
  const sessions::State copy = rig.owner->Snapshot();
  EXPECT_EQ(file.CurrentDevice.has_value(), c.after.open_in_file);
  EXPECT_EQ(copy.CurrentDevice.has_value(), c.after.open_in_copy);
  EXPECT_EQ(copy.DeviceHistory.size(), c.after.closed);
  // In every case, failing ones included, the history in the file and in the copy must match.
  EXPECT_EQ(copy.DeviceHistory, file.DeviceHistory);
  // Attachment is judged by the store having a non-empty file path.
  EXPECT_EQ(rig.store->FilePath().empty(), !c.after.attached) << rig.store->FilePath();
  EXPECT_EQ(rig.controller->Running(), c.after.polling);
  if (!c.log.empty()) {
    EXPECT_NE(logs.Text().find(c.log), std::string::npos) << logs.Text();
  }
  // A resume with no session must log nothing at all.
  if (c.act == Act::kResume && c.start == Start::kNone) {
    EXPECT_EQ(logs.Text(), "");
  }
  // The trailing newline checks that the path is the last field of the log record.
  if (c.act == Act::kResume && c.start != Start::kNone && !c.after.attached) {
    // The failed attach names the path it tried.
    EXPECT_NE(logs.Text().find(" path=" + rig.OpenPath() + "\n"), std::string::npos) << logs.Text();
  }
  // These three failures must leave the owner's copy exactly as it was before the act.
  if (c.failure == SessionFailure::kUnreachable || c.failure == SessionFailure::kRefused ||
      c.failure == SessionFailure::kNoSession) {
    EXPECT_EQ(copy, before);  // nothing changed
  }

  // The open session's file is the one attached, under the data directory.
  if (c.after.attached && copy.CurrentDevice) {
    // The attached file must be the path the owner derives for the current record, and it must
    // exist as a regular file under data.
    EXPECT_EQ(rig.store->FilePath(), rig.owner->FilePath(*copy.CurrentDevice));
    EXPECT_TRUE(fs::is_regular_file(fs::path(rig.dir.path()) / "data" / copy.CurrentDevice->DataFile));
  }
  // A successful connect's record must be the current device in both the file and the copy, on the
  // device's port, with a DataFile derived from its new ID.
  if (c.act == Act::kConnect && record) {
    EXPECT_EQ(copy.CurrentDevice, record);
    EXPECT_EQ(file.CurrentDevice, record);
    EXPECT_EQ(record->IP, "127.0.0.1");
    EXPECT_EQ(record->Port, rig.device.port());
    EXPECT_EQ(record->DataFile, "events-" + record->ID + ".jsonl");
  }
  // Only unarranged resumes are checked here. The cases that delete the file or start the
  // collector early are excluded, since they would not seed the 3 loaded events.
  if (c.act == Act::kResume && c.after.polling && c.arrange == nullptr) {
    // The ring is seeded from the file the last run wrote.
    EXPECT_GE(rig.store->TotalCount(), 3);
  }
  // The closed record must be the last history entry and must be found by Closed(). With an
  // event_count of -1, it is compared with the file's valid lines, which number at least 3 because
  // polling may have appended more.
  if (c.act == Act::kDisconnect && record) {
    EXPECT_EQ(record->ID, kOpenID);
    EXPECT_TRUE(record->DisconnectedAt.has_value());
    EXPECT_EQ(file.DeviceHistory.back(), *record);
    EXPECT_EQ(rig.owner->Closed(kOpenID), record);
    if (c.event_count >= 0) {
      EXPECT_EQ(record->EventCount, c.event_count);
    } else {
      Result<int64_t> lines = storage::CountJSONLLines(rig.OpenPath());
      ASSERT_TRUE(lines);
      EXPECT_GE(*lines, 3);
      EXPECT_EQ(record->EventCount, *lines);
    }
  }
}

TEST(SessionOwnerTest, Lifecycle) {
  // Columns: name, start, arrange, act, expected failure, cause prefix, then {open_in_file,
  // open_in_copy, closed, attached, polling}, event_count, and the log text expected.
  const Case cases[] = {
      {"connect opens, attaches and polls", Start::kNone, nullptr, Act::kConnect, std::nullopt, std::nullopt,
       {true, true, 1, true, true}, 0,
       "level=INFO msg=\"device registered\" ip=127.0.0.1 type=\"Metal Detector\" id=dev-"},
      {"connect to a device that does not answer changes nothing", Start::kNone, nullptr,
       Act::kConnectUnreachable, SessionFailure::kUnreachable, "connection refused at 127.0.0.1:",
       {false, false, 1, false, false}, 0, "level=WARN msg=\"connection test failed\" error=\"connection refused"},
      {"the registry file refuses a second session after the test", Start::kNone,
       [](Rig& rig) {
         // The open record is written to the file only, not to the owner's copy. The connection
         // test passes, but recording the session is refused, so the file shows a session that the
         // copy lacks.
         sessions::State state = rig.File();
         state.CurrentDevice = openRecord(rig.device.port());
         ASSERT_TRUE(sessions::persistState(rig.dir.path(), state));
       },
       Act::kConnect, SessionFailure::kRefused, "a device is already connected: 127.0.0.1",
       {true, false, 1, false, false}, 0, "level=INFO msg=\"testing connection\" ip=127.0.0.1 port="},
      {"an event file that cannot be made leaves the session open, detached", Start::kNone,
       [](Rig& rig) { rig.BlockDataDir(); }, Act::kConnect, SessionFailure::kAttachFailed, "",
       {true, true, 1, false, false}, 0, "level=ERROR msg=\"rotate store to new device file\" error="},
      {"a collector that already runs leaves the session open and attached", Start::kNone,
       [](Rig& rig) { ASSERT_TRUE(rig.controller->Start("127.0.0.1", "iq4", rig.device.port())); },
       Act::kConnect, SessionFailure::kStartFailed, "collector already running", {true, true, 1, true, true}, 0,
       "level=ERROR msg=\"start collector\" error=\"collector already running\""},

      {"disconnect stops, detaches, counts and closes", Start::kOpenPolling, nullptr, Act::kDisconnect,
       std::nullopt, std::nullopt, {false, false, 2, false, false}, -1,
       std::string("level=INFO msg=\"device disconnected\" ip=127.0.0.1 id=") + kOpenID + " events="},
      {"a store that lost its file counts the session's own file", Start::kLoaded, nullptr, Act::kDisconnect,
       std::nullopt, std::nullopt, {false, false, 2, false, false}, 3, "events=3\n"},
      {"a session file that is gone counts 0", Start::kLoaded,
       [](Rig& rig) { ASSERT_TRUE(fs::remove(rig.OpenPath())); }, Act::kDisconnect, std::nullopt, std::nullopt,
       {false, false, 2, false, false}, 0,
       std::string("msg=\"device disconnected\" ip=127.0.0.1 id=") + kOpenID + " events=0\n"},
      {"a registry file without the session keeps it open in the copy", Start::kOpen,
       [](Rig& rig) {
         // Removes the session from the file only, so recording the disconnect fails. The copy
         // stays open even though the store is detached and polling has stopped.
         sessions::State state = rig.File();
         state.CurrentDevice.reset();
         ASSERT_TRUE(sessions::persistState(rig.dir.path(), state));
       },
       Act::kDisconnect, SessionFailure::kRecordFailed, "no device is currently connected",
       {false, true, 1, false, false}, 0,
       "level=ERROR msg=\"mark device disconnected\" error=\"no device is currently connected\""},
      {"disconnect without a session leaves store and controller alone", Start::kNone,
       [](Rig& rig) { ASSERT_TRUE(rig.store->Rotate(rig.OpenPath())); }, Act::kDisconnect,
       SessionFailure::kNoSession, std::nullopt, {false, false, 1, true, false}, 0, ""},

      {"resume without a session does nothing", Start::kNone, nullptr, Act::kResume, std::nullopt, std::nullopt,
       {false, false, 1, false, false}, 0, ""},
      {"resume attaches the session's file and polls", Start::kLoaded, nullptr, Act::kResume, std::nullopt,
       std::nullopt, {true, true, 1, true, true}, 0,
       "level=INFO msg=\"resumed collector for previously registered device\" ip=127.0.0.1 type=iq4\n"},
      {"resume of a session whose file is gone starts a new one", Start::kLoaded,
       [](Rig& rig) { ASSERT_TRUE(fs::remove(rig.OpenPath())); }, Act::kResume, std::nullopt, std::nullopt,
       {true, true, 1, true, true}, 0, "msg=\"resumed collector for previously registered device\""},
      {"resume without a data directory leaves the registry as it is", Start::kLoaded,
       [](Rig& rig) { rig.BlockDataDir(); }, Act::kResume, std::nullopt, std::nullopt,
       {true, true, 1, false, false}, 0, "level=ERROR msg=\"attach device data file\" error="},
      {"resume while a collector runs stays attached", Start::kLoaded,
       [](Rig& rig) { ASSERT_TRUE(rig.controller->Start("127.0.0.1", "iq4", rig.device.port())); },
       Act::kResume, std::nullopt, std::nullopt, {true, true, 1, true, true}, 0,
       "level=ERROR msg=\"resume collector\" error=\"collector already running\"\n"},
  };
  // Each case builds its own Rig, so no files, store or controller carry over between cases.
  for (const Case& c : cases) runCase(c);
}

// The attached event file deleted or made a directory under the store.
TEST(SessionOwnerTest, DisconnectCountsAnEventFileChangedUnderTheStore) {
  {
    // The probe directory is removed before the cases run. The whole test is skipped where an open
    // file cannot be deleted or replaced.
    TempDir probe;
    if (!testing::OpenFilesCanBeDeletedAndReplaced(probe.path())) {
      GTEST_SKIP() << "this system keeps an open file's name after a delete or refuses to replace it";
    }
  }
  const Case cases[] = {
      {"a deleted event file counts 0", Start::kOpen, [](Rig& rig) { ASSERT_TRUE(fs::remove(rig.OpenPath())); },
       Act::kDisconnect, std::nullopt, std::nullopt, {false, false, 2, false, false}, 0,
       std::string("msg=\"device disconnected\" ip=127.0.0.1 id=") + kOpenID + " events=0\n"},
      {"a file that cannot be counted keeps the store's count", Start::kOpen,
       [](Rig& rig) {
         // Puts a directory where the attached file was, so counting its lines fails and the
         // store's own count of 3 is kept.
         ASSERT_TRUE(fs::remove(rig.OpenPath()));
         ASSERT_TRUE(fs::create_directory(rig.OpenPath()));
       },
       Act::kDisconnect, std::nullopt, std::nullopt, {false, false, 2, false, false}, 3,
       "level=WARN msg=\"count events for disconnected device\" error=\"read file: "},
  };
  for (const Case& c : cases) runCase(c);
}

TEST(SessionOwnerTest, LookupsByID) {
  Rig rig(Start::kLoaded);
  EXPECT_EQ(rig.owner->Closed("dev-00000001"), closedRecord());
  EXPECT_EQ(rig.owner->Closed(kOpenID), std::nullopt);  // open, not closed
  // Lookups match IDs exactly, so a different case or an empty ID finds nothing.
  EXPECT_EQ(rig.owner->Closed("DEV-00000001"), std::nullopt);
  EXPECT_EQ(rig.owner->Closed(""), std::nullopt);
  EXPECT_EQ(rig.owner->Current(), openRecord(rig.device.port()));
  EXPECT_EQ(rig.owner->FilePath(openRecord(rig.device.port())), rig.OpenPath());
}

// While a connect tests its device, one more connect or disconnect waits for
// its turn and any further one is refused at once.
TEST(SessionOwnerTest, OneMoreWaitsAndTheNextIsRefused) {
  // Gate shared with the slow device: each command it receives blocks until release() runs. This
  // holds the first connect inside its device test.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  FakeDevice::AnswerFunc iq4 = testing::IQ4Answers();
  FakeDevice slow([&](const std::string& command) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return iq4(command);
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  Rig rig(Start::kNone);
  const ConnectRequest request{
      .ip = "127.0.0.1", .type = "iq4", .port = slow.port(), .type_label = "Metal Detector"};

  auto first = std::async(std::launch::async, [&] { return rig.owner->Connect(request); });
  // Once the device has received a command, the first connect is testing and holds the turn.
  ASSERT_TRUE(WaitUntil([&] { return slow.commands() > 0; }, 10s));  // testing, with the turn
  // The second and third calls are launched together, so which of them reaches the owner first is
  // not fixed.
  auto second = std::async(std::launch::async, [&] { return rig.owner->Disconnect(); });
  auto third = std::async(std::launch::async, [&] { return rig.owner->Connect(request); });
  // Whichever of the two came second is refused while the first still tests.
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  // The one that came second returns kBusy at once, while the other is still waiting for its turn.
  const bool answered = WaitUntil([&] { return ready(second) || ready(third); }, 10s);
  // Read before the release, because after it the waiting call may become ready too.
  const bool second_first = ready(second);
  // Released before any ASSERT can return early. Otherwise the std::async futures' destructors
  // would block forever on the gated device.
  release();
  ASSERT_TRUE(answered);
  SessionResult<sessions::DeviceRecord> refused = second_first ? second.get() : third.get();
  SessionResult<sessions::DeviceRecord> waited = second_first ? third.get() : second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, SessionFailure::kBusy);
  EXPECT_FALSE(refused.error().cause);
  // The call that waited, and the first connect, may succeed or fail for other reasons, but never
  // with kBusy.
  EXPECT_TRUE(waited || waited.error().failure != SessionFailure::kBusy);
  SessionResult<sessions::DeviceRecord> opened = first.get();
  EXPECT_TRUE(opened || opened.error().failure != SessionFailure::kBusy);
}

// A connect whose device test ends after the program began to stop opens
// nothing: the session would otherwise start polling after the stop.
TEST(SessionOwnerTest, AConnectStillTestingWhenTheShutdownBeginsOpensNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  FakeDevice::AnswerFunc iq4 = testing::IQ4Answers();
  FakeDevice slow([&](const std::string& command) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return iq4(command);
  });
  Rig rig(Start::kNone);
  const ConnectRequest request{
      .ip = "127.0.0.1", .type = "iq4", .port = slow.port(), .type_label = "Metal Detector"};
  LogCapture logs;

  auto connecting = std::async(std::launch::async, [&] { return rig.owner->Connect(request); });
  ASSERT_TRUE(WaitUntil([&] { return slow.commands() > 0; }, 10s));  // testing
  // Called while the connect is still blocked inside its device test.
  rig.owner->BeginShutdown();
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // The connect ends only after the shutdown began. The file, the copy, the store and the
  // controller must all be left untouched.
  SessionResult<sessions::DeviceRecord> late = connecting.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().failure, SessionFailure::kShuttingDown);
  EXPECT_FALSE(rig.File().CurrentDevice);
  EXPECT_FALSE(rig.owner->Current());
  EXPECT_EQ(rig.store->FilePath(), "");
  EXPECT_FALSE(rig.controller->Running());
  EXPECT_NE(logs.Text().find("level=WARN msg=\"connect refused during shutdown\" ip=127.0.0.1"),
            std::string::npos)
      << logs.Text();

  // A connect that comes later is refused before it tests anything.
  const int connections = slow.connections();
  SessionResult<sessions::DeviceRecord> later = rig.owner->Connect(request);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().failure, SessionFailure::kShuttingDown);
  // An unchanged connection count shows that the later connect was refused before it opened any
  // connection to the device.
  EXPECT_EQ(slow.connections(), connections);
}

}  // namespace
}  // namespace linetally::collector
