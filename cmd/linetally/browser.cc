#include "cmd/linetally/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"

extern char** environ;

namespace linetally::shell {
namespace {

constexpr std::chrono::seconds kBrowserLimit{5};

// Starts `argv` without waiting and ends it after `limit`. The program keeps
// SIGINT and SIGTERM blocked (they are taken with sigwait) and ignores
// SIGPIPE; the child must get neither, or a browser it starts could not be
// stopped with Ctrl+C or at log-off.
Status StartWithCleanSignals(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(SystemError("exec:", QuoteText(argv[0]), rc));

  // Reaps the process, ending it once the limit has passed.
  std::thread([pid, limit] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return Ok();
}

}  // namespace

std::vector<std::string> BrowserCommand(const std::string& url,
                                        const std::optional<std::string>& browserEnv) {
  if (browserEnv.has_value()) {
    if (browserEnv->empty() || *browserEnv == "none") return {};
    return {*browserEnv, url};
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
  std::optional<std::string> browserEnv;
  if (const char* value = std::getenv("BROWSER"); value != nullptr) browserEnv = value;
  std::vector<std::string> argv = BrowserCommand(url, browserEnv);
  if (argv.empty()) return;
  if (Status started = StartWithCleanSignals(argv, kBrowserLimit); !started) {
    log::Debug("could not open browser", {{"error", started.error()}});
  }
}

}  // namespace linetally::shell
