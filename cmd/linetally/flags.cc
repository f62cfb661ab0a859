/*
 * Parses the command line against a fixed option table and renders that table as usage text. Each
 * OptionDef names the Options field it fills through a pointer to member, so ParseArgs writes
 * values without per-option code. Parsing stops at the first non-option word or at "--", and the
 * remaining arguments are left unread. A repeated option keeps its last value.
 */
#include "cmd/linetally/flags.h"

#include <cstdint>
#include <string_view>

#include "internal/base/integer.h"
#include "internal/base/json_writer.h"

namespace linetally::shell {
namespace {

enum class Kind { kBool, kInt, kString };

// One option: its name, kind, usage text, and the member of Options that
// receives its value (the one matching its kind).
struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
  const char* default_text;  // shown in the usage when not empty
  bool Options::* bool_value = nullptr;
  int64_t Options::* int_value = nullptr;
  std::string Options::* text_value = nullptr;
};

// Alphabetical, as the usage lists them.
const OptionDef kOptions[] = {
    {"install-service", Kind::kBool,
     "Register the Windows service TessalineReader (started with Windows, restarted after a "
     "failure) "
     "with the other options given here, and start it",
     "", &Options::install_service, nullptr, nullptr},
    {"mqtt-ca-file", Kind::kString,
     "PEM file of the CA that signed the MQTT broker's certificate (ssl:// only)", "", nullptr,
     nullptr, &Options::mqtt_ca_file},
    {"mqtt-cert-file", Kind::kString, "PEM client certificate for the MQTT broker (ssl:// only)",
     "", nullptr, nullptr, &Options::mqtt_cert_file},
    {"mqtt-client-id", Kind::kString, "MQTT client id", "linetally", nullptr, nullptr,
     &Options::mqtt_client_id},
    {"mqtt-key-file", Kind::kString, "PEM key of the MQTT client certificate", "", nullptr, nullptr,
     &Options::mqtt_key_file},
    {"mqtt-password-file", Kind::kString, "File whose first line is the MQTT password", "", nullptr,
     nullptr, &Options::mqtt_password_file},
    {"mqtt-topic", Kind::kString,
     "MQTT topic template for mirrored events; ${device_id} (the device IP) and ${command}",
     "linetally/${device_id}", nullptr, nullptr, &Options::mqtt_topic},
    {"mqtt-url", Kind::kString,
     "Mirror every stored event to this MQTT broker (tcp://host:1883 or ssl://host:8883)", "",
     nullptr, nullptr, &Options::mqtt_url},
    {"mqtt-user", Kind::kString, "MQTT user name", "", nullptr, nullptr, &Options::mqtt_user},
    {"port", Kind::kInt, "HTTP server port", "8080", nullptr, &Options::port, nullptr},
    {"service", Kind::kBool,
     "Run under the Windows service manager, as -install-service registers it "
     "(state directory default: %ProgramData%\\Tessaline\\linetally)",
     "", &Options::service, nullptr, nullptr},
    {"state-dir", Kind::kString,
     "State directory holding the session registry and event files "
     "(default: ~/.tessaline/linetally)",
     "", nullptr, nullptr, &Options::state_dir},
    {"uninstall-service", Kind::kBool,
     "Stop and remove the Windows service TessalineReader; its recorded data is kept", "",
     &Options::uninstall_service, nullptr, nullptr},
    {"version", Kind::kBool, "Show version and exit", "", &Options::version, nullptr, nullptr},
};

// Linear search over the table by exact name; with duplicate names the first entry wins.
const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Only these twelve spellings are accepted; anything else, such as "yes", makes the caller report
// a parse error.
bool parseBool(std::string_view text, bool* out) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    *out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    *out = false;
    return true;
  }
  return false;
}

ParseOutcome failure(std::string message) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::kError;
  outcome.error = std::move(message);
  return outcome;
}

}  // namespace

ParseOutcome ParseArgs(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  Options& options = outcome.options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or a word without a leading dash stops parsing without error. With ["-port",
    // "9000", "run", "-version"], the version option is never seen.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option word
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // Rejects forms such as "---x", "-=1" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=', so "-state-dir=a=b" gives name "state-dir" and value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionDef* option = findOption(name);
    if (option == nullptr) {
      // Help is only recognised when no table entry has that name, and it ends parsing at once.
      if (name == "help" || name == "h") {
        outcome.kind = ParseOutcome::Kind::kHelp;
        return outcome;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    // A bool option never takes the next argument. "-service false" sets service to true, and
    // "false" then stops parsing as a non-option word.
    if (option->kind == Kind::kBool) {
      bool flag = true;
      if (has_value && !parseBool(value, &flag)) {
        return failure("invalid boolean value " + QuoteText(value) + " for -" +
                       std::string(name) + ": parse error");
      }
      options.*(option->bool_value) = flag;
      continue;
    }
    if (!has_value) {
      // The next argument is taken even if it starts with '-', so "-port -1" sets port to -1.
      if (i + 1 >= args.size()) {
        return failure("flag needs an argument: -" + std::string(name));
      }
      value = args[++i];
    }
    if (option->kind == Kind::kInt) {
      // A sign, and "0x", "0o", "0b" or a leading "0" for other bases.
      constexpr IntegerForm kFlagInteger{.plus = true, .minus = true, .prefixes = true};
      std::expected<int64_t, IntegerError> parsed = ParseInteger<int64_t>(value, kFlagInteger);
      if (!parsed) {
        // Only IntegerError::kRange is reported as out of range; every other parse failure reads
        // "parse error".
        const char* reason =
            parsed.error() == IntegerError::kRange ? "value out of range" : "parse error";
        return failure("invalid value " + QuoteText(value) + " for flag -" + std::string(name) +
                       ": " + reason);
      }
      // Any int64 is stored; the port is not checked against a valid range here.
      options.*(option->int_value) = *parsed;
    } else {
      options.*(option->text_value) = std::string(value);
    }
  }
  return outcome;
}

// Produces one entry per table row, in table order. Int and string options show their type after
// the name, while bool options show none.
std::string Usage(const std::string& program_name) {
  std::string out = "Usage of " + program_name + ":\n";
  for (const OptionDef& option : kOptions) {
    out += "  -";
    out += option.name;
    if (option.kind == Kind::kInt) out += " int";
    if (option.kind == Kind::kString) out += " string";
    out += "\n    \t";
    out += option.help;
    // Every default_text must be a valid string, because its first character is read to decide
    // whether a "(default ...)" suffix is shown.
    if (option.default_text[0] != '\0') {
      out += " (default ";
      out += option.default_text;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace linetally::shell
