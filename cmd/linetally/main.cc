// linetally: the program's entry point. Reads the command line, loads the
// session registry, creates the event store, the controller and the HTTP
// server, resumes polling of a device left connected at the last stop, shows
// the banner and the dashboard, then waits for Ctrl+C or a termination
// signal and stops everything in order. The same run serves the Windows
// service (-service), whose stop arrives as a termination signal; the
// service is registered with -install-service and removed with
// -uninstall-service.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/linetally/banner.h"
#include "cmd/linetally/browser.h"
#include "cmd/linetally/flags.h"
#include "cmd/linetally/mqtt_mirror.h"
#include "cmd/linetally/http_server.h"
#include "cmd/linetally/service.h"
#include "cmd/linetally/service_log.h"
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

// How one run differs between the console and the service.
struct RunMode {
  bool service = false;
  // Where the banner goes: standard error, or the service's log.
  std::function<void(std::string_view)> write_out = platform::WriteStderr;
  // Called once start-up is done, before the wait for a stop.
  std::function<void()> report_running = [] {};
};

// How a run ended.
struct RunOutcome {
  int status = 0;
  // Threads outlived their limits: the process must end without its
  // teardown.
  bool end_process_now = false;
};

RunOutcome runProgram(const Options& options, const RunMode& mode) {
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
    return {1};
  }

  if (mode.service) log::Info("running as the Windows service", {{"name", kServiceName}});
  Result<std::string> state_dir = sessions::ResolveStateDir(options.state_dir);
  if (!state_dir) {
    log::Error("resolve state directory", {{"error", state_dir.error()}});
    return {1};
  }
  // One program per state directory, for the whole life of this process.
  Result<platform::File> state_lock = sessions::LockStateDir(*state_dir);
  if (!state_lock) {
    log::Error("lock state directory", {{"error", state_lock.error()}});
    mode.write_out("\nError: " + state_lock.error().message() + "\n");
    return {1};
  }
  Result<sessions::State> registry = sessions::LoadOrCreate(*state_dir);
  if (!registry) {
    log::Error("load session registry", {{"error", registry.error()}});
    mode.write_out("\nError: " + registry.error().message() + "\n");
    return {1};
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
    mode.write_out("\nError: " + mirror.error().message() + "\n");
    return {1};
  }

  Result<HttpServer> http = startServer(options.port, store.get(), &session_owner);
  if (!http) {
    log::Error("HTTP server error", {{"error", http.error()}});
    return {1};
  }
  // Program restarts in a session's report are counted from this log. A
  // start that ends before here (the port taken, the folder locked) never
  // ran, and is not one.
  if (Status noted = sessions::NoteRunStart(*state_dir, Time::Now()); !noted) {
    log::Error("note program start", {{"error", noted.error()}});
  }
  auto alarms = std::make_shared<handlers::AlarmRoutes>(store.get(), &session_owner, *state_dir);
  handlers::AlarmRoutes::Register(*http->router, alarms);
  handlers::NotificationRoutes::Register(
      *http->router, std::make_shared<handlers::NotificationRoutes>(
                         std::shared_ptr<notify::Channels>(alarms, &alarms->channels())));
  http->api->SetAlarms(alarms);
  // The alarms look at the line as each poll ends.
  controller->SetPollListener([alarms] { alarms->Wake(); });
  alarms->Start();
  if (*mirror) {
    MirrorChecks(mirror->get(), options.mqtt_topic, http->api.get());
    MirrorAlarms(mirror->get(), options.mqtt_topic, alarms.get());
  }
  const std::string dashboard_url = "http://localhost:" + std::to_string(http->server->port());
  mode.write_out(FormatStartupBanner(dashboard_url, *state_dir, !mode.service && isTerminal()));
  http->server->Start();

  session_owner.Resume();
  // A service has no desktop to open a browser on.
  if (!mode.service) openBrowser(dashboard_url);
  mode.report_running();

  const platform::StopSignal received = platform::WaitForStopSignal();

  log::Info("shutting down", {{"signal", platform::StopSignalName(received)}});
  // A connect still testing its device opens nothing from here on.
  session_owner.BeginShutdown();
  alarms->Stop();
  Status collector_stopped = controller->Stop(kCollectorStopTimeout);
  controller->SetPollListener(nullptr);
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
  // Threads that outlived their limit are still at work: a collector
  // inside a poll, or a request past the server's deadline (a connect still
  // testing its device would otherwise go on to open a session and start
  // polling after the stop). Waiting for them has no bound, and they must
  // not run into the process's teardown: the caller ends the process.
  return {0, !collector_stopped || !server_stopped};
}

// -install-service: registers the service with the other arguments and
// starts it.
int installService(const std::vector<std::string>& args) {
  Result<std::string> program = platform::ProgramPath();
  if (!program) {
    platform::WriteStderr("linetally: install service: " + program.error().message() + "\n");
    return 1;
  }
  if (Status installed = platform::InstallService(ServiceRegistrationFor(*program, args));
      !installed) {
    platform::WriteStderr("linetally: install service: " + installed.error().message() + "\n");
    return 1;
  }
  platform::WriteStderr(std::string("The service ") + kServiceName +
                        " is installed and running; it starts with Windows.\n");
  return 0;
}

// -uninstall-service: stops the service in order and removes it; the state
// directory is left as it is.
int uninstallService() {
  if (Status removed = platform::RemoveService(kServiceName, kServiceStopLimit); !removed) {
    platform::WriteStderr("linetally: uninstall service: " + removed.error().message() + "\n");
    return 1;
  }
  platform::WriteStderr(std::string("The service ") + kServiceName +
                        " is removed; its recorded data is kept.\n");
  return 0;
}

// -service: the run under the service manager, its log in the state
// directory.
int runService(Options options) {
  const platform::ServiceBody body = [&options](const std::function<void()>& report_running) {
    // The service's own thread takes the stop signals (the manager's stop
    // arrives there as one).
    platform::CatchStopSignals();
    Result<std::string> program_data = platform::ProgramDataDir();
    if (options.state_dir.empty() && !program_data) return platform::ServiceExit{1};
    options.state_dir = ServiceStateDir(options.state_dir, program_data ? *program_data : "");
    if (Status made = platform::MkdirAll(options.state_dir, 0700); !made)
      return platform::ServiceExit{1};
    Result<std::unique_ptr<ServiceLog>> opened = ServiceLog::Open(options.state_dir);
    if (!opened) return platform::ServiceExit{1};
    // Kept for the process's life: threads that outlive the run may log.
    ServiceLog* service_log = opened->release();
    log::SetSink([service_log](std::string_view line) { service_log->Write(line); });
    RunMode mode;
    mode.service = true;
    mode.write_out = [service_log](std::string_view text) { service_log->Write(text); };
    mode.report_running = report_running;
    RunOutcome outcome = runProgram(options, mode);
    return platform::ServiceExit{outcome.status, outcome.end_process_now};
  };
  Result<int> status = platform::RunAsService(kServiceName, body);
  if (!status) {
    platform::WriteStderr(
        "linetally: -service: " + status.error().message() +
        "\nInstall the service with -install-service, or run linetally without -service.\n");
    return 1;
  }
  return *status;
}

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
  if (options.install_service) return installService(args);
  if (options.uninstall_service) return uninstallService();
  if (options.service) return runService(options);

  // Stop signals are taken by this thread alone, and must be caught before
  // any other thread exists; a client that goes away mid-answer must not end
  // the process. A second Ctrl+C during shutdown is absorbed.
  platform::CatchStopSignals();
  RunOutcome outcome = runProgram(options, RunMode{});
  if (outcome.end_process_now) {
    std::fflush(nullptr);
    std::_Exit(outcome.status);
  }
  return outcome.status;
}

}  // namespace
}  // namespace linetally::shell

int main(int argc, char** argv) { return linetally::shell::main(argc, argv); }
