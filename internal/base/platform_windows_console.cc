// The Windows platform layer's console: whether standard error is a console
// that shows style sequences, and writes to it in UTF-16 so that any code
// page shows the program's UTF-8 texts right.

#include "internal/base/platform_windows.h"

#include <algorithm>

#include "internal/base/platform.h"

namespace linetally::platform {

namespace {

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Writes all of `text` to `handle`; a console gets it as UTF-16 so that any
// code page shows it right.
bool writeHandle(HANDLE handle, std::string_view text) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (isConsole(handle)) {
    std::wstring wide = Widen(text);
    std::wstring_view left(wide);
    while (!left.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1 << 14));
      if (!WriteConsoleW(handle, left.data(), chunk, &written, nullptr) || written == 0)
        return false;
      left.remove_prefix(written);
    }
    return true;
  }
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr)) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool StderrIsTerminal() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return false;
  }
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // An older console cannot show the style sequences: treat it as plain.
  return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void WriteStderr(std::string_view text) { writeHandle(GetStdHandle(STD_ERROR_HANDLE), text); }

}  // namespace linetally::platform
