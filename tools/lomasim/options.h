// The simulator's command line: which device family to imitate, where to
// listen, how many devices to serve, and the fault modes that make the
// devices misbehave on purpose. Plain values; safe to copy between threads.

#ifndef LINETALLY_TOOLS_LOMASIM_OPTIONS_H_
#define LINETALLY_TOOLS_LOMASIM_OPTIONS_H_

#include <cstdint>
#include <string>

#include "internal/base/device_port.h"
#include "internal/base/error.h"

namespace linetally::lomasim {

enum class DeviceType { kIq4, kCw3 };

const char* DeviceTypeName(DeviceType type);

// How every simulated device of the process answers. `silent` and
// `wrong_prefix` are only the starting values: signals toggle them at run time.
struct AnswerModes {
  bool checksum = false;            // checksum byte on answers, checked on commands
  bool split = false;               // answers in several writes with pauses
  bool silent = false;              // accept commands, never answer
  bool protocol_15 = false;         // IQ4: protocol 1.5, 32-field general answers
  bool value_first = false;         // CW3: value/flag pairs value first
  bool last_batch_empty = false;    // CW3: last batch answers "#"
  bool pack_weights_empty = false;  // CW3: pack weights answer "EMPTY"
  bool wrong_prefix = false;        // answers carry another command's prefix
  bool close_mid_answer = false;    // send part of an answer, then close
  bool expect_ack = false;          // warn when an answer is not followed by ACK
  int64_t silent_after = -1;        // answer this many commands, then go silent (-1: never)
  int many_fields = 0;              // answers are the prefix and this many 0x1F bytes (0: off)
};

struct Options {
  DeviceType type = DeviceType::kIq4;
  std::string host = "127.0.0.1";
  uint16_t port = kDefaultDevicePort;
  int count = 1;
  bool allow_remote = false;  // accept a listen address that is not loopback
  bool quiet = false;         // no log line per command
  std::string stats_file;     // JSON counters written on exit when not empty
  int split_pieces = 3;
  int split_pause_ms = 20;
  AnswerModes modes;
  bool show_help = false;
};

// Parses argv. Failures name the offending argument ("--count: not a number: x").
Result<Options> ParseOptions(int argc, char** argv);

// The text printed by --help.
const char* HelpText();

}  // namespace linetally::lomasim

#endif  // LINETALLY_TOOLS_LOMASIM_OPTIONS_H_
