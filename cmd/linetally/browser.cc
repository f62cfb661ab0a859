/*
 * Picks the command that shows a URL and starts it. BrowserCommand is a pure choice between the
 * BROWSER value and the platform opener. openBrowser reads the variable and starts the command
 * with a five-second limit; a start failure only produces a debug log record.
 */
#include "cmd/linetally/browser.h"

#include <chrono>
#include <cstdlib>

#include "internal/base/log.h"
#include "internal/base/platform.h"

namespace linetally::shell {
namespace {

constexpr std::chrono::seconds kBrowserLimit{5};

}  // namespace

std::vector<std::string> BrowserCommand(const std::string& url,
                                        const std::optional<std::string>& browser_env) {
  // A set but empty BROWSER is not treated as unset: it starts nothing, the same as "none".
  if (browser_env.has_value()) {
    if (browser_env->empty() || *browser_env == "none") return {};
    return {*browser_env, url};
  }
#if defined(_WIN32)
  return {"rundll32", "url.dll,FileProtocolHandler", url};
#elif defined(__APPLE__)
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

void openBrowser(const std::string& url) {
  std::optional<std::string> browser_env;
  if (const char* value = std::getenv("BROWSER"); value != nullptr) browser_env = value;
  std::vector<std::string> argv = BrowserCommand(url, browser_env);
  if (argv.empty()) return;
  if (Status started = platform::StartProcessWithLimit(argv, kBrowserLimit); !started) {
    log::Debug("could not open browser", {{"error", started.error()}});
  }
}

}  // namespace linetally::shell
