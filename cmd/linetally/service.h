// The program as a Windows service: its name and registration (recovery,
// command line), and where a service keeps its data by default. Portable:
// the system calls that register and run it are in the platform layer
// (platform::InstallService, platform::RunAsService).
//
// Pure functions over their arguments; thread-safe.

#ifndef LINETALLY_CMD_LINETALLY_SERVICE_H_
#define LINETALLY_CMD_LINETALLY_SERVICE_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/platform.h"

namespace linetally::shell {

// The service's key in the service manager ("sc query TessalineReader").
inline constexpr const char* kServiceName = "TessalineReader";
// As the Services panel lists it.
inline constexpr const char* kServiceDisplayName = "Tessaline Reader";
// How long -uninstall-service waits for the running service's ordered stop
// (the collector's 2 s and the server's 5 s, with room to spare).
inline constexpr std::chrono::seconds kServiceStopLimit{30};

// The command line the service manager starts: the program, "-service",
// then the arguments given with -install-service except that option
// itself, so that "-install-service -port 9090" installs a service on port
// 9090.
std::vector<std::string> ServiceCommandLine(const std::string& program,
                                            const std::vector<std::string>& args);

// The full registration: started with Windows, restarted 10 s after a
// failure (twice), then after 60 s for every later one, the count reset
// after a day without failure; a system shutdown waits up to 30 s for the
// ordered stop.
platform::ServiceRegistration ServiceRegistrationFor(const std::string& program,
                                                     const std::vector<std::string>& args);

// The state directory of the service: `option` unchanged when not empty,
// else `program_data` joined with "Tessaline" and "linetally" (the console
// default's ".tessaline\linetally", under the machine's ProgramData instead
// of a user's profile).
std::string ServiceStateDir(std::string_view option, std::string_view program_data);

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_SERVICE_H_
