// End-to-end tests of the Windows build: linetally.exe runs under wine on
// this Linux machine against the Linux lomasim on 127.0.0.1, and the Linux
// build of linetally works on the same state directory, so that every
// download and every file can be compared byte for byte between the two.
// The Windows program is the one named by LINETALLY_WINDOWS_EXE (set by
// scripts/test-windows); WINE_RUN starts it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/http_client.h"
#include "tests/common/lomasim.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

enum class Build { kWindows, kLinux };

const char* name(Build build) { return build == Build::kWindows ? "linetally.exe" : "linetally"; }

std::string windowsExe() {
  const char* exe = std::getenv("LINETALLY_WINDOWS_EXE");
  return exe ? exe : "";
}

// A path of this machine as a Windows program under wine names it: wine's
// drive Z: is the root of the Linux file system.
std::string winePath(const std::string& path) {
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

int count(const std::string& text, const std::string& fragment) {
  int n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// One run of linetally (either build) on a free port with `state_dir`
// (none: the default one); its log in a file of `work_dir`.
class Linetally {
 public:
  Linetally(Build build, const std::string& state_dir, const std::string& work_dir)
      : build_(build) {
    static int instance = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = PickFreePort();
      log_path_ = work_dir + "/" + name(build) + "-" + std::to_string(++instance) + ".log";
      std::vector<std::string> argv;
      if (build == Build::kWindows) {
        argv = {WINE_RUN, windowsExe(), "-port", std::to_string(port_)};
        if (!state_dir.empty()) argv.insert(argv.end(), {"-state-dir", winePath(state_dir)});
      } else {
        argv = {LINETALLY_BINARY, "-port", std::to_string(port_)};
        if (!state_dir.empty()) argv.insert(argv.end(), {"-state-dir", state_dir});
      }
      process_ = std::make_unique<Process>(argv, work_dir + "/stdout", log_path_,
                                           EnvironmentChanges{{"BROWSER", "none"}});
      // The first start of a program under wine loads the whole of wine.
      bool up = WaitUntil([&] { return Log().find("HTTP server starting") != std::string::npos ||
                                       !process_->running(); },
                          60s);
      if (up && process_->running()) return;
      if (Log().find("address already in use") == std::string::npos &&
          Log().find("Only one usage of each socket address") == std::string::npos) {
        break;
      }
    }
    ADD_FAILURE() << name(build) << " did not start:\n" << Log();
  }
  ~Linetally() {
    if (process_ && process_->running()) {
      process_->Signal(platform::Signals().kill);
      process_->Wait(10s);
    }
  }

  int port() const { return port_; }
  std::string Log() const { return ReadFileOrEmpty(log_path_); }
  bool WaitForLog(const std::string& fragment, std::chrono::milliseconds limit) const {
    return WaitUntil([&] { return Log().find(fragment) != std::string::npos; }, limit);
  }
  HttpResponse Get(const std::string& target) const { return Fetch(port_, "GET", target); }
  HttpResponse Post(const std::string& target, const std::string& body = "") const {
    return Fetch(port_, "POST", target, {{"Content-Type", "application/json"}}, body);
  }
  // The ordered stop that Ctrl+C gives (wine turns SIGINT into the console's
  // Ctrl+C event); the exit status.
  std::optional<int> Interrupt() {
    process_->Signal(platform::Signals().interrupt);
    return process_->Wait(30s);
  }

 private:
  Build build_;
  int port_ = 0;
  std::string log_path_;
  std::unique_ptr<Process> process_;
};

std::string connectBody(const std::string& type, int port) {
  return "{\"ip\":\"127.0.0.1\",\"device_type\":\"" + type + "\",\"port\":" + std::to_string(port) + "}";
}

std::string sessionId(const std::string& body) {
  std::smatch match;
  if (!std::regex_search(body, match, std::regex("\"id\":\"(dev-[0-9a-f]{8})\""))) return "";
  return match[1];
}

// The next `count` event frames of the live stream, within `limit`.
std::vector<std::string> nextEvents(EventStream& stream, int count,
                                    std::chrono::milliseconds limit) {
  std::vector<std::string> frames;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (static_cast<int>(frames.size()) < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    std::optional<std::string> frame = stream.Next(left);
    if (!frame) break;
    frames.push_back(*frame);
  }
  return frames;
}

// The ids of the events in `file`, in file order.
std::vector<int> fileIds(const std::string& file) {
  std::vector<int> ids;
  std::string text = ReadFileOrEmpty(file);
  const std::regex id_re("\\{\"id\":([0-9]+),");
  for (std::sregex_iterator it(text.begin(), text.end(), id_re), end; it != end; ++it) {
    ids.push_back(std::stoi((*it)[1]));
  }
  return ids;
}

// Every line of an event file as the Linux build writes it: one compact
// JSON object with the members in their fixed order, a UTC time, a line
// feed and no carriage return.
void expectEventFileFormat(const std::string& path, int events) {
  std::string text = ReadFileOrEmpty(path);
  EXPECT_EQ(text.find('\r'), std::string::npos) << path;
  EXPECT_EQ(count(text, "\n"), events) << text;
  const std::regex line(
      "\\{\"id\":[0-9]+,\"timestamp\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z\","
      "\"device_ip\":\"127\\.0\\.0\\.1\",\"command\":\"[a-z_]+\",\"success\":true,"
      "\"data\":\\{(\"[a-z0-9_]+\":\"[^\"]*\",?)*\\}\\}");
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    std::string one = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(one, line)) << path << ": " << one;
  }
}

class WineProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(windowsExe().empty())
        << "LINETALLY_WINDOWS_EXE names no program (run scripts/test-windows)";
    ASSERT_TRUE(std::filesystem::exists(windowsExe())) << windowsExe();
  }
};

TEST_F(WineProgramTest, DeviceSessionsStreamAndDownloadTheSameBytesAsTheLinuxBuild) {
  TempDir dir;
  const std::string state_dir = dir.Join("state");
  Lomasim iq4({"--type", "iq4", "--quiet"});
  Lomasim cw3({"--type", "cw3", "--quiet"});
  ASSERT_TRUE(iq4.ok() && cw3.ok());

  struct Session {
    std::string id;
    std::string type;
    int events;
    std::string csv;
    std::string json;
  };
  std::vector<Session> sessions = {{"", "iq4", 2, "", ""}, {"", "cw3", 5, "", ""}};
  std::string history;
  {
    Linetally windows(Build::kWindows, state_dir, dir.path());
    // Not a console: the plain banner line, without escape sequences.
    EXPECT_NE(windows.Log().find("Tessaline Reader running at http://localhost:" +
                                 std::to_string(windows.port()) + "\n"),
              std::string::npos)
        << windows.Log();
    EXPECT_EQ(windows.Log().find('\033'), std::string::npos);
    EventStream stream(windows.port(), "/api/events/stream");
    ASSERT_EQ(stream.status(), 200);

    // A refused connection reads as on Linux (the Winsock code has the
    // same text), so the user gets the same advice.
    const int closed_port = PickFreePort();
    HttpResponse refused = windows.Post("/api/device", connectBody("iq4", closed_port));
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body,
              "{\"error\":\"connection refused at 127.0.0.1:" + std::to_string(closed_port) +
                  ". Check that the device is powered on and the port matches its "
                  "network settings\"}\n");

    int next_id = 1;
    for (Session& s : sessions) {
      const int port = s.type == "iq4" ? iq4.port() : cw3.port();
      HttpResponse connected = windows.Post("/api/device", connectBody(s.type, port));
      ASSERT_EQ(connected.status, 200) << connected.body << windows.Log();
      s.id = sessionId(connected.body);
      const std::string name = s.type == "iq4" ? "Metal Detector" : "Checkweigher";
      EXPECT_EQ(connected.body, "{\"device_type\":\"" + name + "\",\"id\":\"" + s.id +
                                    "\",\"ip\":\"127.0.0.1\",\"message\":\"Connected to " + name +
                                    " at 127.0.0.1\",\"status\":\"registered\"}\n");
      // The first poll comes at once, one event per command, live.
      std::vector<std::string> frames = nextEvents(stream, s.events, 20s);
      ASSERT_EQ(static_cast<int>(frames.size()), s.events) << windows.Log();
      for (const std::string& frame : frames) {
        EXPECT_TRUE(frame.starts_with("{\"id\":" + std::to_string(next_id++) + ",\"timestamp\":\""))
            << frame;
        EXPECT_NE(frame.find("\"device_ip\":\"127.0.0.1\""), std::string::npos) << frame;
        EXPECT_NE(frame.find("\"success\":true,\"data\":{"), std::string::npos) << frame;
      }
      HttpResponse disconnected = windows.Post("/api/device/disconnect");
      ASSERT_EQ(disconnected.status, 200);
      // A poll may have come between the frames read and the disconnect.
      const std::string count_text = "{\"event_count\":";
      ASSERT_TRUE(disconnected.body.starts_with(count_text)) << disconnected.body;
      s.events = std::stoi(disconnected.body.substr(count_text.size()));
      next_id = 1;
      s.csv = windows.Get("/api/devices/" + s.id + "/export/csv").body;
      s.json = windows.Get("/api/devices/" + s.id + "/export/json").body;
      EXPECT_EQ(count(s.csv, "\n"), 1 + s.events) << s.csv;
      EXPECT_TRUE(s.json.starts_with("[\n  {\n    \"id\": 1,\n")) << s.json;
    }
    history = windows.Get("/api/devices/history").body;
    EXPECT_EQ(windows.Interrupt(), 0) << windows.Log();
    EXPECT_NE(windows.Log().find("msg=\"shutting down\""), std::string::npos) << windows.Log();
  }

  // The files are those the Linux build writes.
  const std::string written = ReadFileOrEmpty(state_dir + "/state.json");
  EXPECT_EQ(written.find('\r'), std::string::npos);
  EXPECT_TRUE(written.starts_with("{\n  \"device_history\": [\n    {\n      \"id\": \"" + sessions[0].id + "\",\n"))
      << written;
  for (const Session& s : sessions) {
    EXPECT_NE(written.find("\"data_file\": \"events-" + s.id + ".jsonl\""), std::string::npos) << written;
    expectEventFileFormat(state_dir + "/data/events-" + s.id + ".jsonl", s.events);
  }

  // The Linux build on the same directory: the same history and the same
  // downloads, byte for byte; a session it adds keeps the registry's text.
  Linetally linux(Build::kLinux, state_dir, dir.path());
  EXPECT_EQ(linux.Get("/api/devices/history").body, history);
  for (const Session& s : sessions) {
    EXPECT_EQ(linux.Get("/api/devices/" + s.id + "/export/csv").body, s.csv) << s.id;
    EXPECT_EQ(linux.Get("/api/devices/" + s.id + "/export/json").body, s.json) << s.id;
  }
  ASSERT_EQ(linux.Post("/api/device", connectBody("iq4", iq4.port())).status, 200);
  ASSERT_EQ(linux.Post("/api/device/disconnect").status, 200);
  const std::string rewritten = ReadFileOrEmpty(state_dir + "/state.json");
  const std::string kept = written.substr(0, written.rfind("\n  ]"));
  EXPECT_TRUE(rewritten.starts_with(kept + ",\n    {\n")) << "Windows:\n" << written << "\nLinux:\n" << rewritten;
}

TEST_F(WineProgramTest, AnOpenSessionResumesAfterARestartOfEitherBuild) {
  TempDir dir;
  const std::string state_dir = dir.Join("state");
  Lomasim iq4({"--type", "iq4", "--quiet"});
  ASSERT_TRUE(iq4.ok());
  std::string file;
  {
    Linetally windows(Build::kWindows, state_dir, dir.path());
    HttpResponse connected = windows.Post("/api/device", connectBody("iq4", iq4.port()));
    ASSERT_EQ(connected.status, 200) << connected.body;
    file = state_dir + "/data/events-" + sessionId(connected.body) + ".jsonl";
    ASSERT_TRUE(WaitUntil([&] { return fileIds(file).size() >= 2; }, 20s)) << windows.Log();
    EXPECT_EQ(windows.Interrupt(), 0) << windows.Log();
  }
  // Each start polls the open session at once and goes on with its ids:
  // Windows after Windows, Linux after Windows, Windows after Linux.
  const Build order[] = {Build::kWindows, Build::kLinux, Build::kWindows};
  for (Build build : order) {
    const size_t before = fileIds(file).size();
    Linetally next(build, state_dir, dir.path());
    EXPECT_TRUE(next.WaitForLog(
        "msg=\"resumed collector for previously registered device\" ip=127.0.0.1 type=iq4", 20s))
        << name(build) << "\n"
        << next.Log();
    EXPECT_TRUE(WaitUntil([&] { return fileIds(file).size() >= before + 2; }, 20s)) << next.Log();
    EXPECT_EQ(next.Interrupt(), 0) << next.Log();
  }
  std::vector<int> ids = fileIds(file);
  std::vector<int> counting(ids.size());
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<int>(i) + 1;
  EXPECT_EQ(ids, counting);
  EXPECT_GE(ids.size(), 8u);

  Linetally last(Build::kWindows, state_dir, dir.path());
  HttpResponse closed = last.Post("/api/device/disconnect");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body.find("{\"event_count\":" + std::to_string(fileIds(file).size()) + ","), 0u)
      << closed.body;
  expectEventFileFormat(file, static_cast<int>(fileIds(file).size()));
}

TEST_F(WineProgramTest, TheDefaultStateDirectoryIsInTheUserProfile) {
  TempDir dir;
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_NE(prefix, nullptr) << "scripts/test-windows sets WINEPREFIX";
  const std::filesystem::path users = std::filesystem::path(prefix) / "drive_c" / "users";
  auto state_dirs = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& user : std::filesystem::directory_iterator(users)) {
      std::filesystem::path state = user.path() / ".tessaline" / "linetally";
      if (std::filesystem::exists(state / "state.json")) found.push_back(state);
    }
    return found;
  };
  for (const auto& old : state_dirs()) std::filesystem::remove_all(old.parent_path());

  Linetally windows(Build::kWindows, "", dir.path());
  std::vector<std::filesystem::path> found = state_dirs();
  ASSERT_EQ(found.size(), 1u) << windows.Log();
  EXPECT_EQ(windows.Interrupt(), 0) << windows.Log();
  // The same new registry as the Linux build writes.
  Linetally linux(Build::kLinux, dir.Join("linux-state"), dir.path());
  EXPECT_EQ(ReadFileOrEmpty(found[0] / "state.json"), ReadFileOrEmpty(dir.Join("linux-state/state.json")));
  std::filesystem::remove_all(found[0].parent_path());
}

// Once phone access is on, the QR code of each build decodes, with the
// Linux decoder, to the network address that build answered with, and both
// builds find the same machine address.
TEST_F(WineProgramTest, TheQRCodeOfEitherBuildDecodesToItsNetworkURL) {
  TempDir dir;
  std::vector<std::string> hosts;
  for (Build build : {Build::kLinux, Build::kWindows}) {
    Linetally program(build, dir.Join(std::string(name(build)) + "-state"), dir.path());
    HttpResponse enabled = program.Post("/api/network/enable");
    if (enabled.status == 503 && build == Build::kLinux) {
      GTEST_SKIP() << "this machine has no network address for phones";
    }
    ASSERT_EQ(enabled.status, 200) << name(build) << ": " << enabled.body;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(enabled.body, match,
                                  std::regex("\"network_url\":\"(http://([^\"]+):[0-9]+)\"")))
        << enabled.body;
    const std::string url = match[1];
    hosts.push_back(match[2]);
    HttpResponse png = program.Get("/api/qr.png");
    ASSERT_EQ(png.status, 200) << name(build) << ": " << png.body;
    const std::string file = dir.Join(std::string(name(build)) + "-qr.png");
    WriteFileOrDie(file, png.body);
    Process zbar({"/usr/bin/zbarimg", "--raw", "-q", file}, dir.Join("zbar.out"), dir.Join("zbar.err"));
    ASSERT_EQ(zbar.Wait(20s), 0) << ReadFileOrEmpty(dir.Join("zbar.err"));
    EXPECT_EQ(ReadFileOrEmpty(dir.Join("zbar.out")), url + "\n") << name(build);
  }
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0], hosts[1]);
}

// A Windows program's command under wine (sc, net, or linetally.exe
// itself), run to its end; its status and its output.
struct WineRun {
  std::optional<int> status;
  std::string output;
};
WineRun runUnderWine(const std::vector<std::string>& args, const std::string& work_dir) {
  std::vector<std::string> argv = {WINE_RUN};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = work_dir + "/wine-command.out";
  Process process(argv, out, out, EnvironmentChanges{{"BROWSER", "none"}});
  WineRun run;
  run.status = process.Wait(120s);
  run.output = ReadFileOrEmpty(out);
  return run;
}

// The service's state as "sc query" prints it ("4  RUNNING"); empty when
// it does not exist.
std::string serviceState(const std::string& work_dir) {
  WineRun query = runUnderWine({"sc", "query", "TessalineReader"}, work_dir);
  std::smatch match;
  if (!std::regex_search(query.output, match, std::regex("STATE\\s*:\\s*([0-9]+\\s+[A-Z_]+)")))
    return "";
  return match[1];
}

// The service's folder in ProgramData of the test's wine prefix.
std::filesystem::path serviceStateDirOnDisk() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr) return {};
  return std::filesystem::path(prefix) / "drive_c" / "ProgramData" / "Tessaline" / "linetally";
}

// Removes the service whatever a test left behind: an auto-start service in
// the prefix would start with every later wine session.
class ServiceRemover {
 public:
  explicit ServiceRemover(std::string work_dir) : work_dir_(std::move(work_dir)) { Remove(); }
  ~ServiceRemover() { Remove(); }
  void Remove() { runUnderWine({windowsExe(), "-uninstall-service"}, work_dir_); }

 private:
  std::string work_dir_;
};

// linetally.exe registered, started, stopped and started again by wine's
// service manager (wine ends its services with its server once no other
// program of the prefix runs: scripts/test-windows keeps the server up): it keeps its data under
// ProgramData, records with nobody at a console, stops in order through the manager's stop (the
// same road as Ctrl+C), resumes the open session on the next start, and its removal keeps the data.
TEST_F(WineProgramTest, RunsAsAServiceThatStopsInOrderAndResumes) {
  TempDir dir;
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_NE(prefix, nullptr) << "scripts/test-windows sets WINEPREFIX";
  ServiceRemover remover(dir.path());
  const std::filesystem::path state_dir = serviceStateDirOnDisk();
  std::filesystem::remove_all(state_dir.parent_path());
  Lomasim iq4({"--type", "iq4", "--quiet"});
  ASSERT_TRUE(iq4.ok());

  const int port = PickFreePort();
  WineRun installed =
      runUnderWine({windowsExe(), "-install-service", "-port", std::to_string(port)}, dir.path());
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_NE(installed.output.find("The service TessalineReader is installed and running"),
            std::string::npos)
      << installed.output;
  EXPECT_EQ(serviceState(dir.path()), "4  RUNNING");
  // Registered to start with Windows, with the options given at install,
  // and a system shutdown waits 30 s for its ordered stop.
  WineRun registered = runUnderWine(
      {"reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\TessalineReader"}, dir.path());
  EXPECT_TRUE(std::regex_search(
      registered.output,
      std::regex("ImagePath\\s+REG_SZ\\s+Z:\\\\.*\\\\linetally\\.exe -service -port " +
                 std::to_string(port) + "\r?\n")))
      << registered.output;
  EXPECT_TRUE(std::regex_search(registered.output, std::regex("Start\\s+REG_DWORD\\s+0x2\\b")))
      << registered.output;
  EXPECT_TRUE(std::regex_search(registered.output,
                                std::regex("PreshutdownTimeout\\s+REG_DWORD\\s+0x7530\\b")))
      << registered.output;
  EXPECT_TRUE(
      std::regex_search(registered.output, std::regex("ObjectName\\s+REG_SZ\\s+LocalSystem\\b")))
      << registered.output;
  const std::string log = (state_dir / "linetally.log").string();
  auto service_log = [&] { return ReadFileOrEmpty(log); };
  ASSERT_TRUE(WaitUntil(
      [&] { return service_log().find("HTTP server starting") != std::string::npos; }, 60s))
      << service_log();
  // The banner goes to the service's log, plain, with the data folder.
  EXPECT_NE(
      service_log().find("Tessaline Reader running at http://localhost:" + std::to_string(port) +
                         "\nData kept in C:\\ProgramData\\Tessaline\\linetally\n"),
      std::string::npos)
      << service_log();
  EXPECT_NE(service_log().find("msg=\"running as the Windows service\" name=TessalineReader"),
            std::string::npos);

  HttpResponse where = Fetch(port, "GET", "/api/state-dir");
  EXPECT_EQ(where.body, "{\"state_dir\":\"C:\\\\ProgramData\\\\Tessaline\\\\linetally\"}\n");
  HttpResponse connected =
      Fetch(port, "POST", "/api/device", {{"Content-Type", "application/json"}},
            connectBody("iq4", iq4.port()));
  ASSERT_EQ(connected.status, 200) << connected.body << service_log();
  const std::string file =
      (state_dir / "data" / ("events-" + sessionId(connected.body) + ".jsonl")).string();
  ASSERT_TRUE(WaitUntil([&] { return fileIds(file).size() >= 2; }, 20s)) << service_log();

  // The manager's stop: the ordered shutdown, then stopped.
  WineRun stop = runUnderWine({"sc", "stop", "TessalineReader"}, dir.path());
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_TRUE(WaitUntil([&] { return serviceState(dir.path()) == "1  STOPPED"; }, 60s))
      << service_log();
  const std::string stopped = service_log();
  EXPECT_NE(stopped.find("msg=\"shutting down\" signal=terminated"), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("msg=\"collector stopped\""), std::string::npos) << stopped;
  EXPECT_EQ(stopped.find("level=ERROR"), std::string::npos) << stopped;
  EXPECT_EQ(stopped.find("level=WARN"), std::string::npos) << stopped;
  const size_t before = fileIds(file).size();

  // Started again, it polls the open session at once and goes on with its ids.
  WineRun start = runUnderWine({"net", "start", "TessalineReader"}, dir.path());
  EXPECT_EQ(start.status, 0) << start.output;
  EXPECT_TRUE(WaitUntil([&] { return serviceState(dir.path()) == "4  RUNNING"; }, 60s))
      << service_log();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return service_log().find(
                   "msg=\"resumed collector for previously registered device\" ip=127.0.0.1 "
                   "type=iq4") != std::string::npos;
      },
      60s))
      << service_log();
  EXPECT_TRUE(WaitUntil([&] { return fileIds(file).size() >= before + 2; }, 20s)) << service_log();

  // Removal stops it in order first and keeps every recorded event.
  WineRun removed = runUnderWine({windowsExe(), "-uninstall-service"}, dir.path());
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_NE(
      removed.output.find("The service TessalineReader is removed; its recorded data is kept."),
      std::string::npos)
      << removed.output;
  EXPECT_EQ(serviceState(dir.path()), "");
  const std::string last = service_log();
  EXPECT_EQ(count(last, "msg=\"shutting down\" signal=terminated"), 2) << last;
  std::vector<int> ids = fileIds(file);
  std::vector<int> counting(ids.size());
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<int>(i) + 1;
  EXPECT_EQ(ids, counting);
  EXPECT_TRUE(std::filesystem::exists(state_dir / "state.json"));
  // Removing a service that is not there is no error (the uninstaller may
  // run twice).
  EXPECT_EQ(runUnderWine({windowsExe(), "-uninstall-service"}, dir.path()).status, 0);
  std::filesystem::remove_all(state_dir.parent_path());
}

// Started by hand, -service says what it is for instead of waiting forever.
TEST_F(WineProgramTest, TheServiceModeOutsideTheServiceManagerExplainsItself) {
  TempDir dir;
  WineRun run = runUnderWine({windowsExe(), "-service"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find(
                "linetally: -service: the program was not started by the service manager\n"
                "Install the service with -install-service, or run linetally without -service."),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace linetally::testing
