/*
 * Turns argv into an Options value and supplies the help text. ParseOptions walks the arguments
 * once and accepts both "--flag value" and "--flag=value". It hands numbers to parseBounded and
 * the listen address to parseListen, and it stops at the first error with a message that names the
 * argument. After the loop it checks rules that depend on several options at once: a host that is
 * not loopback without --allow-remote, and a run of ports that goes past 65535.
 */
#include "tools/lomasim/options.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/integer.h"
#include "internal/base/platform.h"

namespace linetally::lomasim {
namespace {

// The defaults and bounds this text names should agree with the initializers in Options and with
// the bounds passed to parseBounded in ParseOptions.
constexpr const char kHelp[] =
    R"(lomasim: a LomaData device simulator (LOMA IQ4 metal detector or CW3 checkweigher)

Usage: lomasim [options]

Listens on TCP and answers the LomaData commands of the chosen device type
with plausible, changing values. On start it prints one line per device on
standard output, "listening <type> <address>:<port>", and logs one line per
command received on standard error.

Options:
  --type iq4|cw3          device family to imitate (default iq4)
  --listen ADDR:PORT      listen address (default 127.0.0.1:10010); port 0 lets
                          the system pick a free port for every device
  --count N               serve N devices from this process, on consecutive
                          ports from PORT (or each on a picked port with port 0)
  --allow-remote          accept a listen address that is not a loopback address
  --quiet                 no log line per command
  --stats-file PATH       write the per-device counters as JSON to PATH on exit

Fault modes:
  --checksum              append a checksum byte to every answer and expect one
                          after every command; a command whose checksum is wrong
                          or missing is logged and answered with a single NAK
                          byte (0x15)
  --split                 send every answer in 3 writes, 20 ms apart
  --split-pieces N        number of writes in split mode (default 3)
  --split-pause MS        pause between the writes in split mode (default 20)
  --silent                accept commands but never answer
  --silent-after N        answer N commands (per device) normally, then go silent
  --protocol-1.5          IQ4: protocol version 1.5 with 32-field general answers
  --value-first           CW3: value/flag pairs value first (product settings
                          fields 10-13, last batch fields 14-15)
  --last-batch-empty      CW3: LastBatch? answers the empty marker "#"
  --pack-weights-empty    CW3: PackWeights? answers "EMPTY"
  --wrong-prefix          answers carry the response prefix of another command
  --close-mid-answer      send the first half of an answer, then close
  --many-fields N         answer every command with its prefix followed by N
                          field separators (0x1F), that is N+1 fields, most of
                          them empty (N up to 65000, so the frame fits the
                          client's 64 KiB read)
  --expect-ack            expect an ACK byte (0x06) after every answer before the
                          next command; a missing or wrong one is logged as a warning

Commands the device does not know are logged and answered with a NAK byte (0x15).

Signals:
  SIGUSR1                 toggle silent mode of every device
  SIGUSR2                 toggle wrong-prefix mode of every device
  SIGINT, SIGTERM         print the counters on standard error, write the stats
                          file, exit 0
)";

// True for any IPv4 address whose first byte is 127, and for ::1. A host that does not parse is
// not loopback.
bool isLoopback(const std::string& host) {
  std::optional<std::vector<uint8_t>> bytes = platform::ParseIPAddress(host);
  if (!bytes) return false;
  if (bytes->size() == 4) return (*bytes)[0] == 127;
  // ::1
  for (size_t i = 0; i + 1 < bytes->size(); ++i) {
    if ((*bytes)[i] != 0) return false;
  }
  return bytes->back() == 1;
}

bool isIpAddress(const std::string& host) { return platform::ParseIPAddress(host).has_value(); }

// The integer value of option `flag` when it lies in [min, max].
Result<int64_t> parseBounded(std::string_view flag, std::string_view text, int64_t min,
                               int64_t max) {
  constexpr IntegerForm kOptionInteger{.minus = true};
  std::expected<int64_t, IntegerError> parsed = ParseInteger<int64_t>(text, kOptionInteger);
  // Only a syntax error gets the not-a-number message; every other parse error falls through to
  // the out-of-range message.
  if (!parsed && parsed.error() == IntegerError::kSyntax) {
    return Fail(std::string(flag) + ": not a number: " + std::string(text));
  }
  // For example "--count 0" fails here with "--count: out of range [1, 65535]: 0".
  if (!parsed || *parsed < min || *parsed > max) {
    return Fail(std::string(flag) + ": out of range [" + std::to_string(min) + ", " +
                std::to_string(max) + "]: " + std::string(text));
  }
  return *parsed;
}

// "127.0.0.1:10010", "[::1]:0", "localhost:10010".
Status parseListen(std::string_view text, Options* options) {
  // Splits at the last colon, so "[::1]:0" gives host "[::1]" and port "0", and the brackets are
  // stripped below.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("--listen: missing port: " + std::string(text));
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = parseBounded("--listen", text.substr(colon + 1), 0, 65535);
  if (!port) return Fail(port.error());
  // Only the exact name localhost is mapped. Any other name fails the IP check below, because no
  // name lookup is done.
  options->host = host == "localhost" ? "127.0.0.1" : std::string(host);
  options->port = static_cast<uint16_t>(*port);
  if (!isIpAddress(options->host)) {
    return Fail("--listen: not an IP address: " + std::string(host));
  }
  return Ok();
}

}  // namespace

// Any type other than kCw3 is named "iq4".
const char* DeviceTypeName(DeviceType type) { return type == DeviceType::kCw3 ? "cw3" : "iq4"; }

const char* HelpText() { return kHelp; }

Result<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_inline_value = false;
    // Splits "--count=4" into arg "--count" and value "4". Only arguments that start with "--" are
    // split, so "-h=x" stays whole and is rejected as unknown.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_inline_value = true;
    }
    // Fetches the value of an option that takes one.
    auto take_value = [&]() -> Result<std::string_view> {
      // An inline value wins. Otherwise the next argument is consumed even if it starts with "--",
      // so "--stats-file --quiet" names a file called "--quiet".
      if (has_inline_value) return value;
      if (i + 1 >= argc) return Fail(std::string(arg) + ": missing value");
      return std::string_view(argv[++i]);
    };
    auto flag = [&](bool* target) -> Status {
      // A switch given with a value, such as "--quiet=1", is rejected rather than ignored.
      if (has_inline_value) return Fail(std::string(arg) + ": takes no value");
      *target = true;
      return Ok();
    };

    // Only branches that set status are checked after the chain; the other branches return their
    // own error at once.
    Status status = Ok();
    // Parsing goes on after --help, so an unknown or malformed option later still makes the whole
    // parse fail.
    if (arg == "--help" || arg == "-h") {
      options.show_help = true;
    } else if (arg == "--type") {
      auto v = take_value();
      if (!v) return Fail(v.error());
      if (*v == "iq4") {
        options.type = DeviceType::kIq4;
      } else if (*v == "cw3") {
        options.type = DeviceType::kCw3;
      } else {
        return Fail("--type: want iq4 or cw3, got " + std::string(*v));
      }
    } else if (arg == "--listen") {
      auto v = take_value();
      if (!v) return Fail(v.error());
      // A repeated --listen overwrites the earlier one; the last occurrence of an option wins.
      status = parseListen(*v, &options);
    } else if (arg == "--count") {
      auto v = take_value();
      if (!v) return Fail(v.error());
      auto n = parseBounded(arg, *v, 1, 65535);
      if (!n) return Fail(n.error());
      options.count = static_cast<int>(*n);
    } else if (arg == "--stats-file") {
      auto v = take_value();
      if (!v) return Fail(v.error());
      // An empty path is refused because an empty stats_file means no file is written.
      if (v->empty()) return Fail("--stats-file: empty path");
      options.stats_file = std::string(*v);
    } else if (arg == "--split-pieces") {
      auto v = take_value();
      if (!v) return Fail(v.error());
      auto n = parseBounded(arg, *v, 1, 1000);
      if (!n) return Fail(n.error());
      options.split_pieces = static_cast<int>(*n);
    } else if (arg == "--split-pause") {
      auto v = take_value();
      if (!v) return Fail(v.error());
      auto n = parseBounded(arg, *v, 0, 60000);
      if (!n) return Fail(n.error());
      options.split_pause_ms = static_cast<int>(*n);
    } else if (arg == "--silent-after") {
      auto v = take_value();
      if (!v) return Fail(v.error());
      // 0 is allowed: IsSilent compares the count of data answers with it using >=, so that device
      // never answers.
      auto n = parseBounded(arg, *v, 0, INT64_MAX);
      if (!n) return Fail(n.error());
      options.modes.silent_after = *n;
    } else if (arg == "--many-fields") {
      auto v = take_value();
      if (!v) return Fail(v.error());
      // 0 is excluded because 0 is the value that turns the mode off.
      auto n = parseBounded(arg, *v, 1, 65000);
      if (!n) return Fail(n.error());
      options.modes.many_fields = static_cast<int>(*n);
    } else if (arg == "--allow-remote") {
      status = flag(&options.allow_remote);
    } else if (arg == "--quiet") {
      status = flag(&options.quiet);
    } else if (arg == "--checksum") {
      status = flag(&options.modes.checksum);
    } else if (arg == "--split") {
      status = flag(&options.modes.split);
    } else if (arg == "--silent") {
      status = flag(&options.modes.silent);
    } else if (arg == "--protocol-1.5") {
      status = flag(&options.modes.protocol_15);
    } else if (arg == "--value-first") {
      status = flag(&options.modes.value_first);
    } else if (arg == "--last-batch-empty") {
      status = flag(&options.modes.last_batch_empty);
    } else if (arg == "--pack-weights-empty") {
      status = flag(&options.modes.pack_weights_empty);
    } else if (arg == "--wrong-prefix") {
      status = flag(&options.modes.wrong_prefix);
    } else if (arg == "--close-mid-answer") {
      status = flag(&options.modes.close_mid_answer);
    } else if (arg == "--expect-ack") {
      status = flag(&options.modes.expect_ack);
    } else {
      // Shows the argument as given, including any "=value" part.
      return Fail("unknown option: " + std::string(argv[i]));
    }
    if (!status) return Fail(status.error());
  }

  if (!options.allow_remote && !isLoopback(options.host)) {
    return Fail("--listen: " + options.host +
                " is not a loopback address (use --allow-remote to listen on it)");
  }
  // The sum is computed in int, so it does not wrap: port 65000 with --count 600 gives 65599 and
  // fails. Port 0 skips the check, because then every device gets a port picked by the system.
  if (options.port != 0 && options.port + options.count - 1 > 65535) {
    return Fail("--count: ports " + std::to_string(options.port) + " to " +
                std::to_string(options.port + options.count - 1) + " exceed 65535");
  }
  return options;
}

}  // namespace linetally::lomasim
