// linetally: the program's entry point. Reads the command line, loads the
// session registry, creates the event store, the controller and the HTTP
// server, resumes polling of a device left connected at the last stop, shows
// the banner and the dashboard, then waits for Ctrl+C or a termination
// signal and stops everything in order.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/linetally/banner.h"
#include "cmd/linetally/browser.h"
#include "cmd/linetally/flags.h"
#include "cmd/linetally/mqtt_mirror.h"
#include "cmd/linetally/http_server.h"
#include "cmd/linetally/version.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/collector/controller.h"
#include "internal/handlers/alarm_routes.h"
#include "internal/handlers/notification_routes.h"
#include "internal/collector/session_owner.h"
#include "internal/sessions/registry.h"
#include "internal/sessions/run_log.h"
#include "internal/sessions/state_lock.h"
#include "internal/storage/store.h"
#include "internal/stream/environment.h"
#include "plugins/lomadata/input.h"

namespace linetally::shell {
namespace {

constexpr std::chrono::seconds kCollectorStopTimeout{2};
constexpr std::chrono::seconds kServerShutdownTimeout{5};

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program_name = argc > 0 ? argv[0] : "linetally";
  ParseOutcome parsed = ParseArgs(args);
  if (parsed.kind == ParseOutcome::Kind::kHelp) {
    platform::WriteStderr(Usage(program_name));
    return 0;
  }
  if (parsed.kind == ParseOutcome::Kind::kError) {
    platform::WriteStderr(parsed.error + "\n" + Usage(program_name));
    return 2;
  }
  const Options& options = parsed.options;
  if (options.version) {
    std::printf("linetally %s (built %s)\n", Version(), BuildTime());
    return 0;
  }

  // Stop signals are taken by this thread alone, and must be caught before
  // any other thread exists; a client that goes away mid-answer must not end
  // the process. A second Ctrl+C during shutdown is absorbed.
  platform::CatchStopSignals();

  log::Info("starting linetally", {{"version", Version()}, {"port", options.port}});
  // Every descriptor the system allows: the HTTP server's connection cap
  // follows the limit and always leaves some for the device and the files.
  if (Status raised = platform::RaiseOpenFileLimit(); !raised) {
    log::Warn("raise open file limit", {{"error", raised.error()}});
  }

  // The device link is also offered to stream pipelines as the "lomadata" input.
  if (Status registered = lomadata::RegisterLomaDataInput(stream::Environment::Global());
      !registered) {
    log::Error("register lomadata stream input", {{"error", registered.error()}});
    return 1;
  }

  Result<std::string> state_dir = sessions::ResolveStateDir(options.state_dir);
  if (!state_dir) {
    log::Error("resolve state directory", {{"error", state_dir.error()}});
    return 1;
  }
  // One program per state directory, for the whole life of this process.
  Result<platform::File> state_lock = sessions::LockStateDir(*state_dir);
  if (!state_lock) {
    log::Error("lock state directory", {{"error", state_lock.error()}});
    platform::WriteStderr("\nError: " + state_lock.error().message() + "\n");
    return 1;
  }
  Result<sessions::State> registry = sessions::LoadOrCreate(*state_dir);
  if (!registry) {
    log::Error("load session registry", {{"error", registry.error()}});
    platform::WriteStderr("\nError: " + registry.error().message() + "\n");
    return 1;
  }

  // Program restarts in a session's report are counted from this log.
  if (Status noted = sessions::NoteRunStart(*state_dir, Time::Now()); !noted) {
    log::Error("note program start", {{"error", noted.error()}});
  }

  std::unique_ptr<storage::Store> store = storage::Store::New();
  std::unique_ptr<collector::Controller> controller = collector::NewController(store.get());
  // Connect, disconnect and the resume below go through the session owner,
  // which keeps the registry's in-memory copy from here on.
  collector::SessionOwner session_owner(store.get(), controller.get(), *state_dir, std::move(*registry));
  Result<std::unique_ptr<mqtt::Publisher>> mirror =
      StartMqttMirror(options, *state_dir, store.get());
  if (!mirror) {
    log::Error("start MQTT mirror", {{"error", mirror.error()}});
    platform::WriteStderr("\nError: " + mirror.error().message() + "\n");
    return 1;
  }

  Result<HttpServer> http = startServer(options.port, store.get(), &session_owner);
  if (!http) {
    log::Error("HTTP server error", {{"error", http.error()}});
    return 1;
  }
  auto alarms = std::make_shared<handlers::AlarmRoutes>(store.get(), &session_owner, *state_dir);
  handlers::AlarmRoutes::Register(*http->router, alarms);
  handlers::NotificationRoutes::Register(
      *http->router, std::make_shared<handlers::NotificationRoutes>(
                         std::shared_ptr<notify::Channels>(alarms, &alarms->channels())));
  http->api->SetAlarms(alarms);
  alarms->Start();
  if (*mirror) {
    MirrorChecks(mirror->get(), options.mqtt_topic, http->api.get());
    MirrorAlarms(mirror->get(), options.mqtt_topic, alarms.get());
  }
  const std::string dashboard_url = "http://localhost:" + std::to_string(http->server->port());
  printStartupBanner(dashboard_url);
  http->server->Start();

  session_owner.Resume();
  openBrowser(dashboard_url);

  const platform::StopSignal received = platform::WaitForStopSignal();

  log::Info("shutting down", {{"signal", platform::StopSignalName(received)}});
  // A connect still testing its device opens nothing from here on.
  session_owner.BeginShutdown();
  alarms->Stop();
  Status collector_stopped = controller->Stop(kCollectorStopTimeout);
  if (!collector_stopped) {
    log::Warn("collector did not stop cleanly", {{"error", collector_stopped.error()}});
  }
  auto deadline = std::chrono::steady_clock::now() + kServerShutdownTimeout;
  Status server_stopped = http->server->Shutdown(deadline);
  if (!server_stopped) {
    log::Error("HTTP server shutdown error", {{"error", server_stopped.error()}});
  }
  if (!collector_stopped) {
    // The collector may still append; the mirror's hook stays, and the
    // publisher is left to the process's end.
    (void)mirror->release();
  } else {
    // The checks and alarms stop handing records and states to the
    // publisher first.
    http->api->StopChecksMirror();
    alarms->StopMirror();
    StopMqttMirror(std::move(*mirror), store.get());
  }
  if (Status closed = store->Close(); !closed) {
    log::Error("close event store", {{"error", closed.error()}});
  }
  if (Status noted = sessions::NoteRunStop(*state_dir, Time::Now()); !noted) {
    log::Error("note program stop", {{"error", noted.error()}});
  }
  if (!collector_stopped || !server_stopped) {
    // Threads that outlived their limit are still at work: a collector
    // inside a poll, or a request past the server's deadline (a connect
    // still testing its device would otherwise go on to open a session and
    // start polling after the stop). Waiting for them has no bound, and
    // they must not run into the process's teardown: end here.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace linetally::shell

int main(int argc, char** argv) { return linetally::shell::main(argc, argv); }
