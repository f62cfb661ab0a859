// The Windows platform layer's processes: a helper program started without
// waiting for it and ended once its time is up (the browser opener).

#include "internal/base/platform_windows.h"

#include <algorithm>
#include <thread>

#include "internal/base/json_writer.h"
#include "internal/base/platform.h"
#include "internal/base/thread_entry.h"

namespace linetally::platform {

// Quoting by the rules the Microsoft C runtime splits a command line with.
void AppendArgument(std::wstring* line, const std::wstring& arg) {
  if (!line->empty()) line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(arg);
    return;
  }
  line->push_back(L'"');
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line->append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    line->push_back(arg[i]);
  }
  line->push_back(L'"');
}

Status StartProcessWithLimit(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  if (argv.empty()) return Fail("start process: no program given");
  std::wstring line;
  for (const std::string& arg : argv) AppendArgument(&line, Widen(arg));
  // No handle is inherited: the helper's output goes nowhere. Its own
  // process group keeps this console's Ctrl+C away from it.
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return Fail(WinError("exec:", QuoteText(argv[0]), GetLastError()));
  }
  CloseHandle(info.hThread);
  HANDLE process = info.hProcess;
  // Wait for it in the background, ending it once the limit has passed.
  const auto ms = std::clamp<int64_t>(std::chrono::milliseconds(limit).count(), 0, INFINITE - 1);
  std::thread([process, ms] {
    RunGuarded("process limit", [process, ms] {
      if (WaitForSingleObject(process, static_cast<DWORD>(ms)) == WAIT_TIMEOUT) {
        TerminateProcess(process, 137);
        WaitForSingleObject(process, INFINITE);
      }
      CloseHandle(process);
    });
  }).detach();
  return Ok();
}

}  // namespace linetally::platform
