// The program's command line: single-dash options in the usual form
// ("-port 9090", "-port=9090", a double dash works too, a boolean may stand
// alone meaning true). Parsing stops at the first argument that is not an
// option, or after "--"; what follows is ignored.
//
// Pure functions over their arguments; thread-safe.

#ifndef LINETALLY_CMD_LINETALLY_FLAGS_H_
#define LINETALLY_CMD_LINETALLY_FLAGS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace linetally::shell {

struct Options {
  int64_t port = 8080;
  bool version = false;
  std::string state_dir;
  // The Windows service: run under the service manager, or register (and
  // start) it, or stop and remove it.
  bool service = false;
  bool install_service = false;
  bool uninstall_service = false;
  // Mirroring of events to an MQTT broker; off while mqtt_url is empty.
  std::string mqtt_url;
  std::string mqtt_topic = "linetally/${device_id}";
  std::string mqtt_client_id = "linetally";
  std::string mqtt_user;
  std::string mqtt_password_file;
  std::string mqtt_ca_file;
  std::string mqtt_cert_file;
  std::string mqtt_key_file;
};

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Options options;
  std::string error;  // for kError: "flag provided but not defined: -x"
};

// Parses the arguments after the program name.
ParseOutcome ParseArgs(const std::vector<std::string>& args);

// The usage summary: a line naming the program, then every option in
// alphabetical order with its kind, help text and non-zero default.
std::string Usage(const std::string& program_name);

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_FLAGS_H_
