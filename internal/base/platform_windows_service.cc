// The Windows platform layer's service glue: the program run by the service
// manager (the dispatcher, the control handler, the status reports with a
// heartbeat while a state is pending), and the registration of the service
// with its recovery. What is reported when lives in ServiceLifecycle; this
// file only carries it to and from the system.

#include "internal/base/platform_windows.h"

#include <shlobj.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/base/platform.h"
#include "internal/base/service_lifecycle.h"
#include "internal/base/thread_entry.h"

namespace linetally::platform {

namespace {

// How often a pending state's checkpoint advances.
constexpr std::chrono::milliseconds kHeartbeat{1000};
// How often a stopping service is asked for its state while RemoveService
// or InstallService waits for it.
constexpr DWORD kPollMs = 200;
// How long InstallService waits for the started service to report running.
constexpr std::chrono::seconds kStartLimit{30};

// The one service this process runs. Set before the dispatcher starts and
// kept for the process's life: the control handler runs on a thread of the
// system's and may be called until the process ends.
struct ServiceContext {
  std::wstring name;
  const ServiceBody* body = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  ServiceLifecycle lifecycle;
  // Each report is computed and sent under this lock, so that the manager
  // gets them in the order they were made.
  std::mutex report_mu;
  std::mutex heartbeat_mu;
  std::condition_variable heartbeat_cv;
  bool heartbeat_done = false;
  ServiceExit exit;
  bool started = false;
};

ServiceContext* g_service = nullptr;

DWORD stateOf(ServiceState state) {
  switch (state) {
    case ServiceState::kStartPending:
      return SERVICE_START_PENDING;
    case ServiceState::kRunning:
      return SERVICE_RUNNING;
    case ServiceState::kStopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::kStopped:
      return SERVICE_STOPPED;
  }
  return SERVICE_STOPPED;
}

ServiceControl controlOf(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return ServiceControl::kStop;
    case SERVICE_CONTROL_SHUTDOWN:
      return ServiceControl::kShutdown;
    case SERVICE_CONTROL_PRESHUTDOWN:
      return ServiceControl::kPreshutdown;
    case SERVICE_CONTROL_INTERROGATE:
      return ServiceControl::kInterrogate;
    default:
      return ServiceControl::kOther;
  }
}

// Sends `report`; the caller holds report_mu.
void sendLocked(ServiceContext& service, const ServiceReport& report) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = stateOf(report.state);
  status.dwControlsAccepted = report.accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                                        SERVICE_ACCEPT_PRESHUTDOWN
                                                  : 0;
  status.dwWin32ExitCode = NO_ERROR;
  if (report.exit_status != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(report.exit_status);
  }
  status.dwCheckPoint = report.checkpoint;
  status.dwWaitHint = static_cast<DWORD>(report.wait_hint.count());
  SetServiceStatus(service.handle, &status);
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  ServiceContext& service = *static_cast<ServiceContext*>(context);
  ControlOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(service.report_mu);
    outcome = service.lifecycle.OnControl(controlOf(control));
    if (outcome.handled) sendLocked(service, outcome.report);
  }
  if (outcome.request_stop) {
    // The same road as a console's close: the program's wait for a stop
    // signal returns and its ordered shutdown runs.
    DeliverStopSignal(StopSignal::kTerminate);
    service.heartbeat_cv.notify_all();
  }
  return outcome.handled ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void runHeartbeat(ServiceContext& service) {
  std::unique_lock<std::mutex> lock(service.heartbeat_mu);
  while (!service.heartbeat_done) {
    service.heartbeat_cv.wait_for(lock, kHeartbeat);
    if (service.heartbeat_done) break;
    std::lock_guard<std::mutex> report_lock(service.report_mu);
    ServiceReport report;
    if (service.lifecycle.Tick(&report)) sendLocked(service, report);
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  ServiceContext& service = *g_service;
  service.handle = RegisterServiceCtrlHandlerExW(service.name.c_str(), onServiceControl, &service);
  if (service.handle == nullptr) {
    service.exit.status = 1;
    return;
  }
  service.started = true;
  // A user logging off must not stop a service.
  KeepRunningAtLogoff();
  {
    std::lock_guard<std::mutex> lock(service.report_mu);
    sendLocked(service, service.lifecycle.Starting());
  }
  std::thread heartbeat(
      [&service] { RunGuarded("service heartbeat", [&service] { runHeartbeat(service); }); });

  const bool returned = RunGuarded("service", [&service] {
    service.exit = (*service.body)([&service] {
      std::lock_guard<std::mutex> lock(service.report_mu);
      sendLocked(service, service.lifecycle.Running());
    });
  });
  if (!returned) service.exit = ServiceExit{1, true};

  {
    std::lock_guard<std::mutex> lock(service.heartbeat_mu);
    service.heartbeat_done = true;
  }
  service.heartbeat_cv.notify_all();
  heartbeat.join();
  {
    std::lock_guard<std::mutex> lock(service.report_mu);
    sendLocked(service, service.lifecycle.Stopped(service.exit.status));
  }
  if (service.exit.end_process_now) {
    std::fflush(nullptr);
    std::_Exit(service.exit.status);
  }
}

// A service handle closed when it goes away.
struct ScHandle {
  SC_HANDLE handle = nullptr;
  explicit ScHandle(SC_HANDLE h) : handle(h) {}
  ~ScHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

Result<DWORD> queryState(SC_HANDLE service, const std::string& name, DWORD* exit_code = nullptr) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status))
    return Fail(WinError("query service", name, GetLastError()));
  if (exit_code != nullptr) {
    *exit_code = status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                     ? status.dwServiceSpecificExitCode
                     : status.dwWin32ExitCode;
  }
  return status.dwCurrentState;
}

// Waits until the service's state is `wanted` (or, while starting, it
// stopped); the state it ended in.
Result<DWORD> waitForState(SC_HANDLE service, const std::string& name, DWORD wanted,
                           std::chrono::seconds limit, DWORD* exit_code) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Result<DWORD> state = queryState(service, name, exit_code);
    if (!state) return state;
    if (*state == wanted || (wanted == SERVICE_RUNNING && *state == SERVICE_STOPPED)) return state;
    if (std::chrono::steady_clock::now() >= deadline) return state;
    Sleep(kPollMs);
  }
}

Status configure(SC_HANDLE service, const ServiceRegistration& registration) {
  std::wstring description = Widen(registration.description);
  SERVICE_DESCRIPTIONW about{description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &about)) {
    return Fail(WinError("describe service", registration.name, GetLastError()));
  }
  std::vector<SC_ACTION> actions;
  for (std::chrono::seconds delay : registration.restart_delays) {
    actions.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(delay.count() * 1000)});
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(registration.failure_reset.count());
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.empty() ? nullptr : actions.data();
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return Fail(WinError("set service recovery", registration.name, GetLastError()));
  }
  // A stop with a failure status counts as a failure too, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG on_failed_stop{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_failed_stop)) {
    const DWORD err = GetLastError();
    // A manager that does not know this setting (wine's) restarts the
    // service after a crash only; that is no reason to refuse the install.
    if (err != ERROR_INVALID_LEVEL) {
      return Fail(WinError("set service recovery after a failed stop", registration.name, err));
    }
  }
  if (registration.shutdown_wait.count() > 0) {
    SERVICE_PRESHUTDOWN_INFO preshutdown{
        static_cast<DWORD>(registration.shutdown_wait.count() * 1000)};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
      return Fail(WinError("set service shutdown time", registration.name, GetLastError()));
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(WinError("program path", "", GetLastError()));
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ProgramDataDir() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  if (SUCCEEDED(hr) && path != nullptr) {
    std::string out = Narrow(path);
    CoTaskMemFree(path);
    return out;
  }
  if (path != nullptr) CoTaskMemFree(path);
  return Fail(WinError("find ProgramData folder", "", static_cast<DWORD>(hr)));
}

Result<int> RunAsService(const std::string& name, const ServiceBody& body) {
  static ServiceContext* service = new ServiceContext;
  service->name = Widen(name);
  service->body = &body;
  g_service = service;
  SERVICE_TABLE_ENTRYW table[] = {{service->name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD err = GetLastError();
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return Fail("the program was not started by the service manager");
    }
    return Fail(WinError("start service dispatcher", name, err));
  }
  if (!service->started)
    return Fail(WinError("register service control handler", name, GetLastError()));
  return service->exit.status;
}

Status InstallService(const ServiceRegistration& registration) {
  ScHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (manager.handle == nullptr) return Fail(WinError("open service manager", "", GetLastError()));
  std::wstring command_line;
  for (const std::string& arg : registration.command_line)
    AppendArgument(&command_line, Widen(arg));
  const std::wstring name = Widen(registration.name);
  const std::wstring display_name = Widen(registration.display_name);
  const DWORD start_type =
      registration.start_with_windows ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
  ScHandle service(CreateServiceW(manager.handle, name.c_str(), display_name.c_str(),
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start_type,
                                  SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr));
  if (service.handle == nullptr) {
    const DWORD err = GetLastError();
    if (err != ERROR_SERVICE_EXISTS)
      return Fail(WinError("create service", registration.name, err));
    service.handle = OpenServiceW(manager.handle, name.c_str(), SERVICE_ALL_ACCESS);
    if (service.handle == nullptr)
      return Fail(WinError("open service", registration.name, GetLastError()));
    if (!ChangeServiceConfigW(service.handle, SERVICE_WIN32_OWN_PROCESS, start_type,
                              SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr, display_name.c_str())) {
      return Fail(WinError("change service", registration.name, GetLastError()));
    }
  }
  if (Status configured = configure(service.handle, registration); !configured) return configured;

  if (!StartServiceW(service.handle, 0, nullptr)) {
    const DWORD err = GetLastError();
    if (err != ERROR_SERVICE_ALREADY_RUNNING)
      return Fail(WinError("start service", registration.name, err));
  }
  DWORD exit_code = 0;
  Result<DWORD> state =
      waitForState(service.handle, registration.name, SERVICE_RUNNING, kStartLimit, &exit_code);
  if (!state) return Fail(state.error());
  if (*state == SERVICE_STOPPED) {
    return Fail("start service " + registration.name + ": it stopped at once with status " +
                std::to_string(exit_code) + " (see its log)");
  }
  if (*state != SERVICE_RUNNING) {
    return Fail("start service " + registration.name + ": not running after " +
                std::to_string(kStartLimit.count()) + " s");
  }
  return Ok();
}

Status RemoveService(const std::string& name, std::chrono::seconds stop_limit) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) return Fail(WinError("open service manager", "", GetLastError()));
  ScHandle service(OpenServiceW(manager.handle, Widen(name).c_str(),
                                SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (service.handle == nullptr) {
    const DWORD err = GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) return Ok();
    return Fail(WinError("open service", name, err));
  }
  SERVICE_STATUS status{};
  Status stopped = Ok();
  if (!ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) {
    const DWORD err = GetLastError();
    if (err != ERROR_SERVICE_NOT_ACTIVE) stopped = Fail(WinError("stop service", name, err));
  }
  if (stopped) {
    Result<DWORD> state = waitForState(service.handle, name, SERVICE_STOPPED, stop_limit, nullptr);
    if (!state) {
      stopped = Fail(state.error());
    } else if (*state != SERVICE_STOPPED) {
      stopped = Fail("stop service " + name + ": still running after " +
                     std::to_string(stop_limit.count()) + " s");
    }
  }
  // Removed even when it did not stop: the entry goes once its process ends.
  if (!DeleteService(service.handle)) {
    const DWORD err = GetLastError();
    if (err != ERROR_SERVICE_MARKED_FOR_DELETE) return Fail(WinError("remove service", name, err));
  }
  return stopped;
}

}  // namespace linetally::platform
