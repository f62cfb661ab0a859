// The Windows platform layer's stop signals: Ctrl+C, Ctrl+Break, closing the
// console, log-off and shutdown through the console control handler, and
// stop requests from another program through a named event raised as
// SIGTERM.

#include "internal/base/platform_windows.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "internal/base/platform.h"
#include "internal/base/thread_entry.h"

namespace linetally::platform {

namespace {

// What the console control handler hands to WaitForStopSignal. Never
// destroyed: the handler runs on a thread of the system's and may still run
// while the process ends.
struct StopSignals {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  StopSignal which = StopSignal::kInterrupt;
};

StopSignals& theStopSignals() {
  static StopSignals* signals = new StopSignals;
  return *signals;
}

// Set once the process runs as a service.
std::atomic<bool> g_keep_running_at_logoff{false};

}  // namespace

void DeliverStopSignal(StopSignal which) {
  StopSignals& signals = theStopSignals();
  {
    std::lock_guard<std::mutex> lock(signals.mu);
    if (!signals.pending) {
      signals.pending = true;
      signals.which = which;
    }
  }
  signals.cv.notify_all();
}

void KeepRunningAtLogoff() { g_keep_running_at_logoff.store(true); }

namespace {

// SIGTERM, which on Windows only a stop request (AcceptStopRequests) raises.
void onTerminateSignal(int) {
  // The runtime puts back the default action before it calls a handler.
  std::signal(SIGTERM, onTerminateSignal);
  DeliverStopSignal(StopSignal::kTerminate);
}

BOOL WINAPI onConsoleControl(DWORD type) {
  // Handled: the default handler would end the process.
  if (type == CTRL_LOGOFF_EVENT && g_keep_running_at_logoff.load()) return TRUE;
  StopSignal which;
  switch (type) {
    case CTRL_C_EVENT:
      which = StopSignal::kInterrupt;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      which = StopSignal::kTerminate;
      break;
    default:
      return FALSE;
  }
  DeliverStopSignal(which);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning would let the system end the process at once. Waiting here
    // leaves the main thread the seconds the system allows to finish its
    // ordered shutdown; the process ends when it returns from main.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

std::wstring StopEventName(DWORD pid) { return L"Local\\linetally-stop-" + std::to_wstring(pid); }

const char* StopSignalName(StopSignal signal) {
  return signal == StopSignal::kInterrupt ? "interrupt" : "terminated";
}

void CatchStopSignals() {
  // A process started in a new process group has Ctrl+C turned off; the
  // program wants it back.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  std::signal(SIGTERM, onTerminateSignal);
  AcceptStopRequests();
}

void AcceptStopRequests() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE event =
        CreateEventW(nullptr, FALSE, FALSE, StopEventName(GetCurrentProcessId()).c_str());
    if (event == nullptr) return;
    // Waits for the process's whole life; it holds nothing that an exit
    // would need to release.
    std::thread([event] {
      RunGuarded("stop requests", [event] {
        while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) std::raise(SIGTERM);
      });
    }).detach();
  });
}

StopSignal WaitForStopSignal() {
  StopSignals& signals = theStopSignals();
  std::unique_lock<std::mutex> lock(signals.mu);
  signals.cv.wait(lock, [&] { return signals.pending; });
  signals.pending = false;
  return signals.which;
}

void IgnoreBrokenPipe() {}

SignalNumbers Signals() {
  SignalNumbers numbers{SIGINT, SIGTERM, -1, -1};
  numbers.console_break = SIGBREAK;
  return numbers;
}

}  // namespace linetally::platform
