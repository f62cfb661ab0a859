// End-to-end tests of the linetally program: the real binary, a temporary
// state directory, a port on 127.0.0.1 and the lomasim device simulator.
// The collector polls every 10 s, so only two tests wait for a second poll.

#include <filesystem>
#include <future>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "cmd/linetally/trimmed_source.h"
#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/http_client.h"
#include "tests/common/lomasim.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/integration/program.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

// A status of nullopt means the program had not ended within runToEnd's 20-second limit.
struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs linetally to its end with `args`.
Finished runToEnd(const TempDir& dir, std::vector<std::string> args) {
  // The binary's path becomes argv[0], which Process passes to execve as the path.
  args.insert(args.begin(), ProgramPath());
  // BROWSER is not a script here, and none of the command-line cases should reach the point of
  // launching a browser.
  Process process(args, dir.Join("run.out"), dir.Join("run.err"), {{"BROWSER", "none"}});
  Finished done;
  // The files are read after Wait; if the child still runs, the Process destructor kills it when
  // this function returns.
  done.status = process.Wait(20s);
  done.out = ReadFileOrEmpty(dir.Join("run.out"));
  done.err = ReadFileOrEmpty(dir.Join("run.err"));
  return done;
}

// Position of `fragment` in `text`, or npos; for checking the order of records.
size_t at(const std::string& text, const std::string& fragment) { return text.find(fragment); }

std::string matchOne(const std::string& text, const std::string& pattern) {
  std::smatch match;
  std::regex re(pattern);
  // The function returns the first capture group of the first match, or an empty string when
  // nothing matches; the pattern needs a group.
  if (!std::regex_search(text, match, re)) return "";
  return match[1];
}

// The "command" of each event frame received within the limit, up to `count`.
std::vector<std::string> nextEvents(EventStream& stream, int count,
                                    std::chrono::milliseconds limit) {
  std::vector<std::string> frames;
  // All frames share one deadline, and each Next gets only the time left, so limit bounds the
  // whole call rather than each frame.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (static_cast<int>(frames.size()) < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // left drops to zero or below once the deadline has passed, so the loop stops without calling
    // Next with a non-positive wait.
    if (left <= 0ms) break;
    std::optional<std::string> frame = stream.Next(left);
    // A timeout or a closed stream ends the loop early, so callers check the size of the result.
    if (!frame) break;
    frames.push_back(*frame);
  }
  return frames;
}

TEST(CommandLineTest, VersionWritesOneLineAndCreatesNothing) {
  TempDir dir;
  // -version must end before the state directory is created; the last check confirms this.
  Finished done = runToEnd(dir, {"-version", "-state-dir", dir.Join("state")});
  EXPECT_EQ(done.status, 0);
  // The version is seven lowercase hex digits or the word dev, then a build note in parentheses,
  // on exactly one line.
  EXPECT_TRUE(std::regex_match(done.out, std::regex("linetally ([0-9a-f]{7}|dev) \\(built [^)\n]+\\)\n")))
      << done.out;
  EXPECT_EQ(done.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("state")));
}

TEST(CommandLineTest, HelpAndParseErrors) {
  TempDir dir;
  // Help goes to standard error and exits with status 0; parse errors below exit with status 2.
  Finished help = runToEnd(dir, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of ")) << help.err;
  EXPECT_EQ(help.out, "");

  Finished unknown = runToEnd(dir, {"-bogus", "-state-dir", dir.Join("state")});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -bogus\nUsage of ")) << unknown.err;
  // The usage text printed after the error lists the -state-dir flag with its type.
  EXPECT_NE(unknown.err.find("-state-dir string"), std::string::npos);

  Finished bad_port = runToEnd(dir, {"-port", "eighty", "-state-dir", dir.Join("state")});
  EXPECT_EQ(bad_port.status, 2);
  EXPECT_TRUE(bad_port.err.starts_with("invalid value \"eighty\" for flag -port: parse error\n"))
      << bad_port.err;
  // No parse error creates the state directory.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("state")));
}

// The Windows service's options on a system without its service manager:
// a clear text and status 1, and no state directory made.
TEST(CommandLineTest, TheWindowsServiceOptionsSayTheyNeedWindows) {
  TempDir dir;
  // Each option is checked for its exact message, status 1, empty standard output and no state
  // directory.
  const struct {
    std::string option;
    std::string err;
  } cases[] = {
      {"-service",
       "linetally: -service: the Windows service manager is not on this system\n"
       "Install the service with -install-service, or run linetally without -service.\n"},
      {"-install-service",
       "linetally: install service: the Windows service manager is not on this system\n"},
      {"-uninstall-service",
       "linetally: uninstall service: the Windows service manager is not on this system\n"},
  };
  for (const auto& c : cases) {
    Finished done = runToEnd(dir, {c.option, "-state-dir", dir.Join("state")});
    EXPECT_EQ(done.status, 1) << c.option;
    EXPECT_EQ(done.err, c.err) << c.option;
    EXPECT_EQ(done.out, "") << c.option;
    EXPECT_FALSE(std::filesystem::exists(dir.Join("state"))) << c.option;
  }
}

TEST(CommandLineTest, ATakenPortEndsStartUpWithStatusOneAndNoBanner) {
  // Hold a port on every interface, as another program would.
  LoopbackListener holder(LoopbackListener::Bind::kEveryInterface);
  ASSERT_TRUE(holder.listening());
  const std::string port = std::to_string(holder.port());

  TempDir dir;
  const std::string calls = dir.Join("browser-calls");
  WriteExecutableOrDie(dir.Join("browser.sh"), "#!/bin/sh\necho \"$1\" >> '" + calls + "'\n");
  Process process({ProgramPath(), "-port", port, "-state-dir", dir.Join("state")}, dir.Join("out"),
                  dir.Join("err"), {{"BROWSER", dir.Join("browser.sh")}});
  // The listen error ends the program with status 1 within the limit.
  EXPECT_EQ(process.Wait(20s), 1);
  // The port is held until the program has ended, so the program never gets it.
  holder.Close();
  std::string log = ReadFileOrEmpty(dir.Join("err"));
  EXPECT_NE(log.find("level=ERROR msg=\"HTTP server error\" error="), std::string::npos) << log;
  EXPECT_NE(log.find(":" + port), std::string::npos) << log;
  EXPECT_NE(log.find("address already in use"), std::string::npos) << log;
  // The banner appears only after a successful listen, and the browser is not started either.
  EXPECT_EQ(log.find("Tessaline Reader"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(calls));
  // It never ran: a session's report must not count it as a start that
  // ended without a stop.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("state/runs.jsonl")));

  // 70000 is above the largest TCP port, 65535, so listening fails before any bind.
  Finished out_of_range = runToEnd(dir, {"-port", "70000", "-state-dir", dir.Join("state")});
  EXPECT_EQ(out_of_range.status, 1);
  EXPECT_NE(out_of_range.err.find(
                "msg=\"HTTP server error\" error=\"listen tcp: address 70000: invalid port\""),
            std::string::npos)
      << out_of_range.err;
}

TEST(CommandLineTest, ABrokenRegistryEndsStartUpWithStatusOne) {
  TempDir dir;
  // WriteFileOrDie creates the state directory, so only the registry's content is wrong.
  WriteFileOrDie(dir.Join("state/state.json"), "{not json");
  // Port 0 is never reached: the registry is parsed and rejected first.
  Finished done = runToEnd(dir, {"-port", "0", "-state-dir", dir.Join("state")});
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("level=ERROR"), std::string::npos) << done.err;
  // The error line starts on a new line after the structured ERROR record.
  EXPECT_NE(done.err.find("\nError: parse state file: "), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("Tessaline Reader"), std::string::npos) << done.err;
}

TEST(ProgramTest, StartUpPageRoutesAndShutdownWithAStreamOpen) {
  TempDir dir;
  Program program(dir.Join("state"), dir.path());
  const std::string port = std::to_string(program.port());

  // The banner is one plain line when standard error is a file.
  std::string log = program.Log();
  // Exactly one banner, with the port and a trailing newline.
  EXPECT_EQ(Count(log, "Tessaline Reader running at http://localhost:" + port + "\n"), 1) << log;
  // No escape character appears, so no terminal colour codes reach a file.
  EXPECT_EQ(log.find('\033'), std::string::npos);
  EXPECT_NE(at(log, "level=INFO msg=\"starting linetally\" version="), std::string::npos) << log;
  EXPECT_NE(at(log, " port=" + port + "\n"), std::string::npos) << log;
  EXPECT_LT(at(log, "starting linetally"), at(log, "Tessaline Reader running"));
  // The order is the start record, then the banner, then the server-starting record, compared by
  // position in the log.
  EXPECT_LT(at(log, "Tessaline Reader running"),
            at(log, "msg=\"HTTP server starting\" addr=:" + port));
  // The browser is launched without waiting for it, so the test polls for the calls file.
  EXPECT_TRUE(WaitUntil([&] { return !program.BrowserCalls().empty(); }, 10s));
  EXPECT_EQ(program.BrowserCalls(), std::vector<std::string>{"http://localhost:" + port});
  // The program blocks SIGINT and SIGTERM and ignores SIGPIPE; the browser
  // it starts must not inherit that.
  std::string browser_signals = program.BrowserSignals();
  EXPECT_NE(browser_signals.find("SigBlk:\t0000000000000000\n"), std::string::npos)
      << browser_signals;
  // SigIgn is a hex bitmask in which bit n-1 stands for signal n.
  std::string ignored = matchOne(browser_signals, "SigIgn:\t([0-9a-f]+)");
  ASSERT_FALSE(ignored.empty()) << browser_signals;
  // For SIGPIPE, 13 on Linux, the bit is 1 << 12.
  const uint64_t broken_pipe = 1ull << (platform::Signals().broken_pipe - 1);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & broken_pipe, 0u) << browser_signals;
  // The state directory is fresh, so there is no session to resume.
  EXPECT_EQ(log.find("resumed collector"), std::string::npos);

  const std::string no_cache = "no-cache, no-store, must-revalidate";
  HttpResponse page = program.Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), no_cache);
  const std::string ui_dir = std::string(LINETALLY_SOURCE_DIR) + "/cmd/linetally/ui";
  // The UI checks run only when the source tree is at the build-time path.
  if (std::filesystem::exists(ui_dir + "/index.html")) {
    EXPECT_EQ(page.body,
              shell::TrimmedSource("index.html", ReadFileOrEmpty(ui_dir + "/index.html")));
    // The report's own address serves the report page, with or without a session named.
    for (const char* path : {"/report", "/report?session=dev-00000001"}) {
      HttpResponse report = program.Get(path);
      EXPECT_EQ(report.status, 200) << path;
      EXPECT_EQ(report.Header("Content-Type"), "text/html; charset=utf-8") << path;
      EXPECT_EQ(report.body,
                shell::TrimmedSource("report.html", ReadFileOrEmpty(ui_dir + "/report.html")))
          << path;
    }
    // The pages, style sheets, script modules and markup parts, each as in
    // the source tree less its comments and indentation.
    for (const auto& entry : std::filesystem::directory_iterator(ui_dir)) {
      const std::string name = entry.path().filename().string();
      // index.html is skipped here because it is served at "/" and redirected at its own name, as
      // checked below.
      if (name == "index.html") continue;
      HttpResponse file = program.Get("/" + name);
      EXPECT_EQ(file.status, 200) << name;
      EXPECT_EQ(file.Header("Cache-Control"), no_cache) << name;
      // The content type follows the suffix: .css, then .html, and anything else is expected as
      // JavaScript.
      EXPECT_EQ(file.Header("Content-Type"), name.ends_with(".css") ? "text/css; charset=utf-8"
                                             : name.ends_with(".html")
                                                 ? "text/html; charset=utf-8"
                                                 : "text/javascript; charset=utf-8")
          << name;
      // Each file must equal its source after TrimmedSource, byte for byte.
      EXPECT_EQ(file.body, shell::TrimmedSource(name, ReadFileOrEmpty(entry.path().string())))
          << name;
    }
  }

  HttpResponse redirect = program.Get("/index.html");
  // A permanent redirect to "/", so the page has one address.
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/");
  EXPECT_EQ(redirect.Header("Cache-Control"), no_cache);

  HttpResponse missing = program.Get("/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Cache-Control"), no_cache);
  // Unknown routes still carry the no-cache header.
  EXPECT_EQ(missing.body, "404 page not found\n");

  // Known paths refuse other methods with 405 instead of 404.
  EXPECT_EQ(program.Post("/").status, 405);
  EXPECT_EQ(Fetch(program.port(), "DELETE", "/api/status").status, 405);

  HttpResponse head = Fetch(program.port(), "HEAD", "/api/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  // HEAD gets GET's headers but an empty body.
  EXPECT_EQ(head.body, "");

  HttpResponse status = program.Get("/api/status");
  EXPECT_EQ(status.status, 200);
  // With a fresh state directory the status is exact: no device, no events and no history.
  EXPECT_EQ(
      status.body,
      "{\"device\":{\"connected\":false},\"stats\":{\"events_in_buffer\":0,\"events_total\":0},"
      "\"history\":[],\"active_alarms\":0}\n");
  // The QR code needs phone access, which is off until it is enabled; see
  // PhoneAccessUrlIsInTheStatusAndTheQrCode.
  EXPECT_EQ(program.Get("/api/qr.png").status, 503);

  // A dashboard left open does not hold the shutdown up.
  EventStream stream(program.port(), "/api/events/stream");
  ASSERT_EQ(stream.status(), 200);
  // (Had it waited for the stream, the 5-second deadline would have passed
  // and "HTTP server shutdown error" would be in the log.)
  EXPECT_EQ(program.Stop(platform::Signals().terminate, 20s), 0);
  // The open stream is closed by the program's exit within a second.
  EXPECT_TRUE(stream.WaitClosed(1s));
  log = program.Log();
  EXPECT_NE(at(log, "level=INFO msg=\"shutting down\" signal=terminated\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("HTTP server shutdown error"), std::string::npos) << log;
  // The whole run, including shutdown, logged no warning.
  EXPECT_EQ(log.find("level=WARN"), std::string::npos) << log;
}

TEST(ProgramTest, DeviceSessionFromConnectToDownloads) {
  TempDir dir;
  // A simulated device of type iq4 on its own port.
  Lomasim device({"--type", "iq4", "--quiet"});
  Program program(dir.Join("state"), dir.path());
  const std::string sim_port = std::to_string(device.port());
  // The stream is opened before connecting, so the events of the first poll arrive live.
  EventStream stream(program.port(), "/api/events/stream");
  ASSERT_EQ(stream.status(), 200);
  EXPECT_NE(stream.head().find("Content-Type: text/event-stream"), std::string::npos) << stream.head();

  // The refused bodies are: empty, a blank ip, a device type in the wrong case, and a port given
  // as a string instead of a number.
  const struct {
    std::string body;
    int status;
    std::string answer;
  } refused[] = {
      {"", 400, "{\"error\":\"invalid request body\"}\n"},
      {"{\"ip\":\"   \",\"device_type\":\"iq4\"}", 400, "{\"error\":\"ip is required\"}\n"},
      {"{\"ip\":\"127.0.0.1\",\"device_type\":\"IQ4\"}", 400,
       "{\"error\":\"please select a device type\"}\n"},
      {"{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":\"10010\"}", 400,
       "{\"error\":\"invalid request body\"}\n"},
  };
  for (const auto& c : refused) {
    HttpResponse answer = program.Post("/api/device", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  // PickFreePort closes its socket, so nothing listens on that port and the connect is refused.
  const int closed_port = PickFreePort();
  HttpResponse unreachable =
      program.Post("/api/device", "{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":" +
                                      std::to_string(closed_port) + "}");
  EXPECT_EQ(unreachable.status, 422);
  EXPECT_EQ(unreachable.body,
            "{\"error\":\"connection refused at 127.0.0.1:" + std::to_string(closed_port) +
                ". Check that the device is powered on and the port matches its "
                "network settings\"}\n");

  // The ip is sent with spaces around it; the answer shows it trimmed.
  HttpResponse connected = program.Post(
      "/api/device", "{\"ip\":\" 127.0.0.1 \",\"device_type\":\"iq4\",\"port\":" + sim_port + "}");
  ASSERT_EQ(connected.status, 200) << connected.body;
  // The session id is "dev-" followed by eight lowercase hex digits; later requests use it.
  const std::string id = matchOne(connected.body, "\"id\":\"(dev-[0-9a-f]{8})\"");
  ASSERT_FALSE(id.empty()) << connected.body;
  EXPECT_EQ(connected.body, "{\"device_type\":\"Metal Detector\",\"id\":\"" + id +
                                "\",\"ip\":\"127.0.0.1\",\"message\":\"Connected to Metal Detector at "
                                "127.0.0.1\",\"status\":\"registered\"}\n");

  // The first poll comes at once: two events, live.
  std::vector<std::string> frames = nextEvents(stream, 2, 15s);
  // One poll yields two events, and the 15-second budget covers one poll interval.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].starts_with("{\"id\":1,\"timestamp\":\"")) << frames[0];
  EXPECT_TRUE(frames[1].starts_with("{\"id\":2,\"timestamp\":\"")) << frames[1];
  // The order of the general and contaminants events is not fixed, so both frames are searched
  // together.
  std::string commands = frames[0] + frames[1];
  EXPECT_NE(commands.find("\"device_ip\":\"127.0.0.1\",\"command\":\"general\",\"success\":true,\"data\":{"),
            std::string::npos);
  EXPECT_NE(commands.find("\"command\":\"contaminants\",\"success\":true"), std::string::npos);
  EXPECT_NE(program.Log().find("msg=\"collector starting\" address=127.0.0.1:" + sim_port +
                               " type=\"Metal Detector (IQ4)\" interval=10s"),
            std::string::npos)
      << program.Log();

  HttpResponse status = program.Get("/api/status");
  // The device record carries the trimmed ip and the lowercase type key, not the display name.
  EXPECT_NE(status.body.find("{\"device\":{\"id\":\"" + id +
                             "\",\"ip\":\"127.0.0.1\",\"type\":\"iq4\",\"connected_at\":\""),
            std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find("Z\",\"connected\":true},\"stats\":{\"events_in_buffer\":2,"
                             "\"events_total\":2},\"history\":[],"
                             // A check is due from the session's start.
                             "\"check_due_at\":\""),
            std::string::npos)
      << status.body;
  HttpResponse recent = program.Get("/api/events?limit=1");
  // With limit=1 only the newest event, id 2, is returned.
  EXPECT_TRUE(recent.body.starts_with("[{\"id\":2,")) << recent.body;

  HttpResponse again = program.Post(
      "/api/device", "{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":" + sim_port + "}");
  // A second connect while a session is open is refused with 409 and names the connected device.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"a device is already connected: 127.0.0.1\"}\n");

  HttpResponse csv = program.Get("/api/export/csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"tessaline-events.csv\"");
  EXPECT_TRUE(csv.body.starts_with("id,timestamp,device_ip,command,success,data,error\n1,")) << csv.body;
  // Three newlines: the header and two rows.
  EXPECT_EQ(Count(csv.body, "\n"), 3);
  // The data column holds the event's JSON, quoted as a CSV field with its inner quotes doubled.
  EXPECT_NE(csv.body.find(",127.0.0.1,general,true,\"{\"\""), std::string::npos) << csv.body;
  HttpResponse json = program.Get("/api/export/json");
  EXPECT_EQ(json.status, 200);
  EXPECT_TRUE(json.body.starts_with("[\n  {\n    \"id\": 1,\n    \"timestamp\": \"")) << json.body;

  HttpResponse disconnected = program.Post("/api/device/disconnect");
  EXPECT_EQ(disconnected.status, 200);
  // Disconnecting closes the session and reports how many events it holds.
  EXPECT_EQ(disconnected.body, "{\"event_count\":2,\"id\":\"" + id + "\",\"status\":\"disconnected\"}\n");
  EXPECT_EQ(program.Post("/api/device/disconnect").body, "{\"error\":\"no device is connected\"}\n");
  // The live export has nothing to serve once the session is closed.
  EXPECT_EQ(program.Get("/api/export/csv").body, "no active device to export\n");

  HttpResponse history = program.Get("/api/devices/history");
  // History now holds the closed session with both of its timestamps and its two events.
  EXPECT_TRUE(std::regex_match(
      history.body,
      std::regex("\\[\\{\"id\":\"" + id + "\",\"ip\":\"127.0.0.1\",\"type\":\"iq4\",\"connected_at\":\"[^\"]+Z\","
                 "\"disconnected_at\":\"[^\"]+Z\",\"event_count\":2\\}\\]\n")))
      << history.body;
  HttpResponse past = program.Get("/api/devices/" + id + "/events");
  EXPECT_TRUE(past.body.starts_with("[{\"id\":1,")) << past.body;
  EXPECT_EQ(Count(past.body, "\"device_ip\""), 2);
  // The closed session's downloads must equal, byte for byte, the live ones taken before the
  // disconnect.
  EXPECT_EQ(program.Get("/api/devices/" + id + "/export/csv").body, csv.body);
  EXPECT_EQ(program.Get("/api/devices/" + id + "/export/json").body, json.body);
}

TEST(ProgramTest, AConnectStillTestingItsDeviceAtShutdownOpensNoSession) {
  TempDir dir;
  // Each answer takes 2 s: the test of the five checkweigher commands runs
  // well past the 5-second shutdown deadline.
  Lomasim device({"--type", "cw3", "--quiet", "--split", "--split-pieces", "5", "--split-pause", "500"});
  const std::string state_dir = dir.Join("state");
  Program program(state_dir, dir.path());
  // The connect runs on another thread because the POST blocks while the device is tested, and the
  // test must signal meanwhile.
  auto connect = std::async(std::launch::async, [&] {
    return program.Post("/api/device", "{\"ip\":\"127.0.0.1\",\"device_type\":\"cw3\",\"port\":" +
                                            std::to_string(device.port()) + "}");
  });
  // The stop is sent only after the program has started testing the device, so it lands mid-test.
  ASSERT_TRUE(program.WaitForLog("msg=\"testing connection\"", 10s)) << program.Log();
  // The program still exits with 0, though its HTTP shutdown timed out.
  EXPECT_EQ(program.Stop(platform::Signals().terminate, 30s), 0);
  EXPECT_EQ(connect.get().status, 0);  // no answer: the program ended first
  std::string log = program.Log();
  EXPECT_NE(log.find("msg=\"HTTP server shutdown error\" error=\"context deadline exceeded\""),
            std::string::npos)
      << log;
  // The request did not go on to open a session after the stop.
  EXPECT_EQ(log.find("device registered"), std::string::npos) << log;
  EXPECT_EQ(log.find("collector starting"), std::string::npos) << log;
  // Neither the log nor the registry shows a session; a state.json that was never written reads as
  // empty and passes too.
  EXPECT_EQ(ReadFileOrEmpty(state_dir + "/state.json").find("current_device"), std::string::npos);
}

TEST(ProgramTest, AConnectWhoseTestEndsDuringTheShutdownGets503AndOpensNoSession) {
  TempDir dir;
  // Each answer takes 0.6 s: the test of the five checkweigher commands
  // ends about 3 s after it began, within the 5-second shutdown deadline.
  Lomasim device(
      {"--type", "cw3", "--quiet", "--split", "--split-pieces", "2", "--split-pause", "600"});
  const std::string state_dir = dir.Join("state");
  Program program(state_dir, dir.path());
  auto connect = std::async(std::launch::async, [&] {
    return program.Post("/api/device", "{\"ip\":\"127.0.0.1\",\"device_type\":\"cw3\",\"port\":" +
                                           std::to_string(device.port()) + "}");
  });
  ASSERT_TRUE(program.WaitForLog("msg=\"testing connection\"", 10s)) << program.Log();
  EXPECT_EQ(program.Stop(platform::Signals().terminate, 30s), 0);
  HttpResponse refused = connect.get();
  // The request finished its test during shutdown and was refused with 503 instead of opening a
  // session.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"linetally is shutting down: no session was opened\"}\n");
  const std::string log = program.Log();
  EXPECT_NE(log.find("msg=\"connect refused during shutdown\""), std::string::npos) << log;
  EXPECT_EQ(log.find("device registered"), std::string::npos) << log;
  EXPECT_EQ(log.find("collector starting"), std::string::npos) << log;
  // As in the slower case, no registration, no collector and no current_device in the registry.
  EXPECT_EQ(ReadFileOrEmpty(state_dir + "/state.json").find("current_device"), std::string::npos);
}

TEST(ProgramTest, ClosedSessionDownloadsMatchTheEventFile) {
  TempDir dir;
  // A registry with one closed session whose event file is written below.
  WriteFileOrDie(dir.Join("state/state.json"), R"({
  "device_history": [
    {
      "id": "dev-0000abcd",
      "ip": "192.168.1.50",
      "type": "iq4",
      "connected_at": "2026-06-24T18:57:00Z",
      "disconnected_at": "2026-06-24T19:00:00Z",
      "data_file": "events-dev-0000abcd.jsonl",
      "event_count": 3
    }
  ]
})");
  // Record 2 is a truncated line. Both exports leave it out and keep the others in file order, so
  // their event_count of 3 holds.
  WriteFileOrDie(
      dir.Join("state/data/events-dev-0000abcd.jsonl"),
      "{\"id\":1,\"timestamp\":\"2026-06-24T18:57:20.123456789Z\",\"device_ip\":\"192.168.1.50\","
      "\"command\":\"general\",\"success\":true,\"data\":{\"b\":\"x,y\",\"a\":\"say \\\"hi\\\"\"}}\n"
      "{\"id\":2,\"timestamp\":\n"
      "{\"id\":3,\"timestamp\":\"2026-06-24T20:57:30.5+02:00\",\"device_ip\":\"192.168.1.50\","
      "\"command\":\"error\",\"success\":false,\"error\":\"[protocol_error] failed, badly\\nreally\"}\n"
      "{\"id\":4,\"timestamp\":\"2026-06-24T18:57:40Z\",\"device_ip\":\"192.168.1.50\","
      "\"command\":\"contaminants\",\"success\":true,\"data\":{\"0\":\"<&>\"}}\n");
  Program program(dir.Join("state"), dir.path());

  HttpResponse csv = program.Get("/api/devices/dev-0000abcd/export/csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"tessaline-dev-0000abcd.csv\"");
  // In CSV the timestamps are cut to whole seconds and keep their offset. The data keys come out
  // sorted, so b then a becomes a then b. An event with an error has null data and its text in the
  // last column; a successful one leaves that column empty.
  EXPECT_EQ(csv.body,
            "id,timestamp,device_ip,command,success,data,error\n"
            "1,2026-06-24T18:57:20Z,192.168.1.50,general,true,"
            "\"{\"\"a\"\":\"\"say \\\"\"hi\\\"\"\"\",\"\"b\"\":\"\"x,y\"\"}\",\n"
            "3,2026-06-24T20:57:30+02:00,192.168.1.50,error,false,null,"
            "\"[protocol_error] failed, badly\nreally\"\n"
            "4,2026-06-24T18:57:40Z,192.168.1.50,contaminants,true,"
            "\"{\"\"0\"\":\"\"\\u003c\\u0026\\u003e\"\"}\",\n");

  HttpResponse json = program.Get("/api/devices/dev-0000abcd/export/json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_EQ(json.Header("Content-Disposition"), "attachment; filename=\"tessaline-dev-0000abcd.json\"");
  EXPECT_EQ(json.body,
            "[\n"
            "  {\n"
            "    \"id\": 1,\n"
            "    \"timestamp\": \"2026-06-24T18:57:20.123456789Z\",\n"
            "    \"device_ip\": \"192.168.1.50\",\n"
            "    \"command\": \"general\",\n"
            "    \"success\": true,\n"
            "    \"data\": {\n"
            "      \"a\": \"say \\\"hi\\\"\",\n"
            "      \"b\": \"x,y\"\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"id\": 3,\n"
            "    \"timestamp\": \"2026-06-24T20:57:30.5+02:00\",\n"
            "    \"device_ip\": \"192.168.1.50\",\n"
            "    \"command\": \"error\",\n"
            "    \"success\": false,\n"
            "    \"error\": \"[protocol_error] failed, badly\\nreally\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": 4,\n"
            "    \"timestamp\": \"2026-06-24T18:57:40Z\",\n"
            "    \"device_ip\": \"192.168.1.50\",\n"
            "    \"command\": \"contaminants\",\n"
            "    \"success\": true,\n"
            "    \"data\": {\n"
            "      \"0\": \"\\u003c\\u0026\\u003e\"\n"
            "    }\n"
            "  }\n"
            "]\n");

  HttpResponse last_two = program.Get("/api/devices/dev-0000abcd/events?limit=2");
  // limit=2 gives the last two valid events, 3 and 4, oldest first.
  EXPECT_TRUE(last_two.body.starts_with("[{\"id\":3,\"timestamp\":\"2026-06-24T20:57:30.5+02:00\""))
      << last_two.body;
  EXPECT_EQ(Count(last_two.body, "\"id\":"), 2);
  // An unknown session id gets a plain-text not-found body.
  EXPECT_EQ(program.Get("/api/devices/dev-ffffffff/export/csv").body, "device not found\n");
  HttpResponse status = program.Get("/api/status");
  // The status lists the closed session from the registry exactly as it was written.
  EXPECT_NE(status.body.find("\"history\":[{\"id\":\"dev-0000abcd\",\"ip\":\"192.168.1.50\",\"type\":\"iq4\","
                             "\"connected_at\":\"2026-06-24T18:57:00Z\",\"disconnected_at\":"
                             "\"2026-06-24T19:00:00Z\",\"event_count\":3}]"),
            std::string::npos)
      << status.body;
}

// Ids in the session's event file, in file order.
std::vector<int> fileIds(const std::string& state_dir) {
  std::vector<int> ids;
  // The ids from every file under data; with a single session file, these are that session's ids
  // in order.
  for (const auto& entry : std::filesystem::directory_iterator(state_dir + "/data")) {
    std::string text = ReadFileOrEmpty(entry.path().string());
    // The pattern matches only a record's opening id followed by a comma, so ids nested in data
    // are not counted.
    const std::regex id_re("\\{\"id\":([0-9]+),");
    for (std::sregex_iterator it(text.begin(), text.end(), id_re), end; it != end; ++it) {
      ids.push_back(std::stoi((*it)[1]));
    }
  }
  return ids;
}

TEST(ProgramTest, RestartResumesTheOpenSessionAndContinuesTheIds) {
  TempDir dir;
  Lomasim device({"--type", "iq4", "--quiet"});
  const std::string sim_port = std::to_string(device.port());
  const std::string state_dir = dir.Join("state");
  {
    Program first(state_dir, dir.path());
    ASSERT_EQ(first
                  .Post("/api/device",
                        "{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":" + sim_port + "}")
                  .status,
              200);
    // Two ids in the file mean the first poll has been written to disk.
    ASSERT_TRUE(WaitUntil([&] { return fileIds(state_dir).size() == 2; }, 15s));
    // Ctrl+C twice: the second is absorbed and the shutdown runs in order.
    first.process().Signal(platform::Signals().interrupt);
    // The second interrupt comes before the first is handled; it must neither log a second
    // shutdown nor cut the ordered one short.
    first.process().Signal(platform::Signals().interrupt);
    EXPECT_EQ(first.process().Wait(20s), 0);
    std::string log = first.Log();
    EXPECT_EQ(Count(log, "msg=\"shutting down\" signal=interrupt"), 1) << log;
    // The shutdown record comes before the collector reports that it stopped.
    EXPECT_LT(at(log, "shutting down"), at(log, "msg=\"collector stopped\"")) << log;
  }
  {
    // The registry still names an open session, so the second run resumes it without a connect.
    Program second(state_dir, dir.path());
    EXPECT_TRUE(second.WaitForLog(
        "msg=\"resumed collector for previously registered device\" ip=127.0.0.1 type=iq4\n", 10s))
        << second.Log();
    // The session polls the port it was connected with (the collector's own
    // thread logs this, possibly just after the resume record).
    EXPECT_TRUE(second.WaitForLog("msg=\"collector starting\" address=127.0.0.1:" + sim_port, 10s))
        << second.Log();
    // Four ids show the resumed collector polled once more, appending to the same file.
    ASSERT_TRUE(WaitUntil([&] { return fileIds(state_dir).size() == 4; }, 15s));
    EXPECT_NE(second.Get("/api/status").body.find("\"events_in_buffer\":4,\"events_total\":4"),
              std::string::npos);
    second.process().Signal(platform::Signals().kill);  // a crash: nothing is shut down
    // A killed child leaves its state as it was at the kill, with no stop record in runs.jsonl.
    second.process().Wait(10s);
  }
  {
    Program third(state_dir, dir.path());
    ASSERT_TRUE(WaitUntil([&] { return fileIds(state_dir).size() == 6; }, 15s)) << third.Log();
    // Ids go on across both the stop and the kill, 1 to 6, with no repeat or gap.
    EXPECT_EQ(fileIds(state_dir), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // The report counts both restarts from the run log, the one after the
    // kill as a run that ended without an ordered stop.
    const std::regex restarts(
        "\"restart_count\":2,\"restarts_from\":\"run log\",\"program_starts\":\\["
        "\\{\"time\":\"[^\"]+Z\",\"after_ordered_stop\":true\\},"
        "\\{\"time\":\"[^\"]+Z\",\"after_ordered_stop\":false\\}\\]");
    // The build that wrote the report, printed at its head.
    HttpResponse version = third.Get("/api/version");
    EXPECT_TRUE(std::regex_match(
        version.body, std::regex("\\{\"version\":\"[^\"]+\",\"build_time\":\"[^\"]+\"\\}\n?")))
        << version.body;
    HttpResponse open = third.Get("/api/report");
    EXPECT_TRUE(std::regex_search(open.body, restarts)) << open.body;
    // Disconnecting closes the resumed session with all six events.
    HttpResponse closed = third.Post("/api/device/disconnect");
    EXPECT_NE(closed.body.find("{\"event_count\":6,"), std::string::npos) << closed.body;
    std::smatch id;
    // The session id is taken from the open report to fetch the closed one.
    ASSERT_TRUE(std::regex_search(open.body, id, std::regex("\"id\":\"(dev-[0-9a-f]+)\"")))
        << open.body;
    HttpResponse past = third.Get("/api/devices/" + id[1].str() + "/report");
    // The closed session's report keeps the same restart counts.
    EXPECT_TRUE(std::regex_search(past.body, restarts)) << past.body;
    third.process().Signal(platform::Signals().interrupt);
    // The ordered stop adds the last stop record that the regex below expects.
    EXPECT_EQ(third.process().Wait(20s), 0);
  }
  // Start, stop, start, (killed), start, stop: each line as it happened.
  const std::regex runs(
      "\\{\"run\":\"start\",\"time\":\"[^\"]+Z\"\\}\n"
      "\\{\"run\":\"stop\",\"time\":\"[^\"]+Z\"\\}\n"
      "\\{\"run\":\"start\",\"time\":\"[^\"]+Z\"\\}\n"
      "\\{\"run\":\"start\",\"time\":\"[^\"]+Z\"\\}\n"
      "\\{\"run\":\"stop\",\"time\":\"[^\"]+Z\"\\}\n");
  const std::string log = ReadFileOrEmpty(state_dir + "/runs.jsonl");
  // regex_match needs the whole file to be exactly these five lines; the killed run left a start
  // with no stop.
  EXPECT_TRUE(std::regex_match(log, runs)) << log;
}

TEST(ProgramTest, ADeviceThatStopsAnsweringGivesErrorEventsAndPollingGoesOn) {
  TempDir dir;
  // The device is held through a unique_ptr so it can be destroyed mid-test.
  auto device = std::make_unique<Lomasim>(std::vector<std::string>{"--type", "iq4", "--quiet"});
  const int sim_port = device->port();
  Program program(dir.Join("state"), dir.path());
  EventStream stream(program.port(), "/api/events/stream");
  ASSERT_EQ(program
                .Post("/api/device", "{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":" +
                                         std::to_string(sim_port) + "}")
                .status,
            200);
  // Two events from the first poll show the session is running before the device goes away.
  ASSERT_EQ(nextEvents(stream, 2, 15s).size(), 2u);

  // Destroying the simulator closes its port, so later polls are refused.
  device.reset();  // the device goes away
  // Up to 20 s, enough for the next poll at the 10-second interval.
  std::vector<std::string> failed = nextEvents(stream, 1, 20s);
  ASSERT_EQ(failed.size(), 1u);
  // The refused poll becomes one error event, id 3, and the ids go on in sequence.
  EXPECT_TRUE(std::regex_search(
      failed[0], std::regex("^\\{\"id\":3,\"timestamp\":\"[^\"]+Z\",\"device_ip\":\"127.0.0.1\","
                            "\"command\":\"error\",\"success\":false,\"error\":\"\\[connection_refused\\] [^\"]*"
                            "connection refused\"\\}$")))
      << failed[0];
  // The status says so, from the first refused poll on.
  HttpResponse refused = program.Get("/api/status");
  // From that refusal on, the status marks the device not_answering with a since time and the
  // error.
  EXPECT_NE(refused.body.find(",\"device_status\":{\"state\":\"not_answering\",\"since\":\""),
            std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("\"error\":\"[connection_refused] "), std::string::npos)
      << refused.body;

  // and comes back on its port
  Lomasim back({"--type", "iq4", "--quiet", "--listen", "127.0.0.1:" + std::to_string(sim_port)});
  // A new simulator on the same port is polled again, and the ids resume at 4.
  std::vector<std::string> resumed = nextEvents(stream, 2, 20s);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_TRUE(resumed[0].starts_with("{\"id\":4,")) << resumed[0];
  EXPECT_NE((resumed[0] + resumed[1]).find("\"command\":\"general\",\"success\":true"), std::string::npos);
  HttpResponse answering = program.Get("/api/status");
  // Once it answers, the device state returns to online with a last-answer time.
  EXPECT_NE(answering.body.find(",\"device_status\":{\"state\":\"online\",\"last_answer\":\""),
            std::string::npos)
      << answering.body;
}

TEST(ProgramTest, PhoneAccessUrlIsInTheStatusAndTheQrCode) {
  TempDir dir;
  Program program(dir.Join("state"), dir.path());
  const std::string port = std::to_string(program.port());
  // Another site's page may not switch phone access on through the browser.
  HttpResponse foreign =
      Fetch(program.port(), "POST", "/api/network/enable", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "cross-origin request refused\n");
  EXPECT_EQ(foreign.Header("Content-Type"), "text/plain; charset=utf-8");

  // Without an Origin header the same request is accepted.
  HttpResponse enabled = program.Post("/api/network/enable");
  // Without a non-loopback address the program answers 503 and the rest is skipped.
  if (enabled.status == 503) {
    EXPECT_EQ(enabled.body,
              "{\"error\":\"No network address found. Are you connected to a network?\"}\n");
    GTEST_SKIP() << "no network interface other than loopback";
  }
  ASSERT_EQ(enabled.status, 200);
  EXPECT_EQ(enabled.Header("Content-Type"), "application/json");
  // The URL must be http with a dotted numeric address and the program's own port, and nothing
  // else in the body.
  const std::string url = matchOne(enabled.body, "^\\{\"network_url\":\"(http://[0-9.]+:" + port +
                                                     ")\",\"status\":\"enabled\"\\}$");
  ASSERT_FALSE(url.empty()) << enabled.body;
  EXPECT_TRUE(program.WaitForLog("msg=\"phone access enabled\" url=" + url + "\n", 5s));
  // The status now carries the URL just before active_alarms.
  EXPECT_NE(program.Get("/api/status")
                .body.find(",\"network_url\":\"" + url + "\",\"active_alarms\":0}\n"),
            std::string::npos);

  HttpResponse qr = program.Get("/api/qr.png");
  // The QR code is served now that phone access is on, unlike the 503 before it.
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(qr.Header("Content-Type"), "image/png");
  WriteFileOrDie(dir.Join("qr.png"), qr.body);
  // The decode step needs zbarimg; without it, only serving the PNG is checked.
  if (!IsExecutable("/usr/bin/zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  Process zbar({"/usr/bin/zbarimg", "--raw", "-q", dir.Join("qr.png")}, dir.Join("zbar.out"),
               dir.Join("zbar.err"));
  ASSERT_EQ(zbar.Wait(20s), 0) << ReadFileOrEmpty(dir.Join("zbar.err"));
  // The decoded QR code is exactly the enabled URL and a newline.
  EXPECT_EQ(ReadFileOrEmpty(dir.Join("zbar.out")), url + "\n");
}

}  // namespace
}  // namespace linetally::testing
