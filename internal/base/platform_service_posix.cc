// The Windows service calls of the platform layer on POSIX systems, where
// no such service manager exists: a systemd unit (or any supervisor) runs
// the program as it is and stops it with SIGTERM.

#include <cerrno>
#include <unistd.h>

#include <climits>

#include "internal/base/platform.h"

namespace linetally::platform {

namespace {

Error noServiceManager() { return Error("the Windows service manager is not on this system"); }

}  // namespace

Result<std::string> ProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(SystemError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> ProgramDataDir() { return Fail(noServiceManager()); }

Result<int> RunAsService(const std::string&, const ServiceBody&) {
  return Fail(noServiceManager());
}

Status InstallService(const ServiceRegistration&) { return Fail(noServiceManager()); }

Status RemoveService(const std::string&, std::chrono::seconds) { return Fail(noServiceManager()); }

}  // namespace linetally::platform
