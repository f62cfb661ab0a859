/*
 * Builds what registering the Windows service needs. The service's command line reruns the program
 * with "-service" and the user's other arguments, with every install option left out. Recovery and
 * shutdown times are fixed here, and the default state directory is placed under the program-data
 * folder.
 */
#include "cmd/linetally/service.h"

namespace linetally::shell {

namespace {

// "-install-service", "--install-service" and their "=value" forms.
bool isInstallOption(std::string_view arg) {
  // The double dash is tested first; testing "-" first would leave "-install-service" behind.
  if (arg.starts_with("--")) {
    arg.remove_prefix(2);
  } else if (arg.starts_with("-")) {
    arg.remove_prefix(1);
  } else {
    return false;
  }
  // "-install-service=true" is matched and dropped, while "-install-services" is not.
  return arg == "install-service" || arg.starts_with("install-service=");
}

}  // namespace

std::vector<std::string> ServiceCommandLine(const std::string& program,
                                            const std::vector<std::string>& args) {
  // "-port=9090 -install-service" becomes {program, "-service", "-port=9090"}, which keeps the
  // service from installing itself again.
  std::vector<std::string> line = {program, "-service"};
  for (const std::string& arg : args) {
    if (!isInstallOption(arg)) line.push_back(arg);
  }
  return line;
}

platform::ServiceRegistration ServiceRegistrationFor(const std::string& program,
                                                     const std::vector<std::string>& args) {
  using std::chrono::seconds;
  platform::ServiceRegistration registration;
  registration.name = kServiceName;
  registration.display_name = kServiceDisplayName;
  registration.description =
      "Records every reading of the connected LOMA inspection device and serves the dashboard on "
      "the "
      "plant network, with nobody logged on.";
  registration.command_line = ServiceCommandLine(program, args);
  registration.start_with_windows = true;
  // Three delays, one for each failure in turn; failure_reset is 86400 seconds, one day.
  registration.restart_delays = {seconds(10), seconds(10), seconds(60)};
  registration.failure_reset = seconds(24 * 60 * 60);
  registration.shutdown_wait = seconds(30);
  return registration;
}

std::string ServiceStateDir(std::string_view option, std::string_view program_data) {
  // A given directory is used as is; otherwise the default is two fixed folders joined under
  // program_data.
  if (!option.empty()) return std::string(option);
  return platform::JoinPath(platform::JoinPath(program_data, "Tessaline"), "linetally");
}

}  // namespace linetally::shell
