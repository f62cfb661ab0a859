// fuzz_seeds writes the seed inputs that the project's own code can make:
//   OUTDIR/device_answer/  the simulator's answers to each built-in command,
//                          in each of its answer modes, with and without
//                          checksums, each behind its selector byte;
//   OUTDIR/state_file/     registries written by the registry's encoder.
// The other targets' seeds come from eventgen, the example configurations
// and the small hand-written files under tests/fuzz/seeds (bench/fuzz/run.sh).
//
//   fuzz_seeds OUTDIR

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/sessions/registry.h"
#include "plugins/lomadata/commands.h"
#include "tools/lomasim/device_model.h"
#include "tools/lomasim/framing.h"
#include "tools/lomasim/options.h"

namespace {

namespace lomasim = linetally::lomasim;
namespace sessions = linetally::sessions;

// Overwrites any seed of the same name. The result is the stream's state after the write, so a
// file that cannot be opened or written gives false.
bool writeSeed(const std::filesystem::path& dir, const std::string& name,
               const std::string& bytes) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The selector byte of device_answer_fuzz.cc: command index, bit 4 checksums.
std::string withSelector(int command, bool checksum, const std::string& answer) {
  // The command index sits in the low bits and 0x10 is added for checksums, so command 3 with
  // checksums gives the byte 0x13.
  std::string seed(1, static_cast<char>(command | (checksum ? 0x10 : 0)));
  return seed + answer;
}

int deviceAnswers(const std::filesystem::path& dir) {
  // The IQ4 commands come first and the CW3 commands after them. An index below iq4_count
  // therefore picks the IQ4 model, and that same index becomes the selector byte.
  std::vector<lomadata::CommandConfig> commands = lomadata::DefaultIQ4Commands();
  const size_t iq4_count = commands.size();
  for (auto& c : lomadata::DefaultCW3Commands()) commands.push_back(std::move(c));

  // Each mode's name becomes part of the seed's file name, so the four modes give distinct files.
  std::vector<std::pair<std::string, lomasim::AnswerModes>> modes;
  modes.emplace_back("plain", lomasim::AnswerModes{});
  lomasim::AnswerModes old_firmware;
  old_firmware.protocol_15 = true;
  modes.emplace_back("protocol15", old_firmware);
  lomasim::AnswerModes value_first;
  value_first.value_first = true;
  modes.emplace_back("valuefirst", value_first);
  lomasim::AnswerModes empty;
  empty.last_batch_empty = true;
  empty.pack_weights_empty = true;
  modes.emplace_back("empty", empty);

  int written = 0;
  for (const auto& [mode_name, mode] : modes) {
    // A fresh pair of models is made for each mode, and every command is answered under that
    // mode's settings.
    lomasim::DeviceModel iq4(lomasim::DeviceType::kIq4, 0, mode);
    lomasim::DeviceModel cw3(lomasim::DeviceType::kCw3, 0, mode);
    for (size_t i = 0; i < commands.size(); ++i) {
      lomasim::DeviceModel& model = i < iq4_count ? iq4 : cw3;
      for (bool wrong_prefix : {false, true}) {
        // A command may have no answer for a given prefix choice; that combination writes no seed.
        std::optional<std::string> payload = model.Answer(commands[i].Command, wrong_prefix);
        if (!payload) continue;
        for (bool checksum : {false, true}) {
          // For example, the command's Name followed by "-protocol15-wrongprefix-checksum".
          std::string name = commands[i].Name + "-" + mode_name + (wrong_prefix ? "-wrongprefix" : "") +
                             (checksum ? "-checksum" : "");
          std::string seed =
              withSelector(static_cast<int>(i), checksum, lomasim::FrameAnswer(*payload, checksum));
          // The first failed write ends the run with -1, which main reports as a write failure.
          if (!writeSeed(dir, name, seed)) return -1;
          ++written;
        }
      }
    }
  }
  // The count is two seeds (with and without checksums) for each answered command, prefix choice
  // and mode.
  return written;
}

int stateFiles(const std::filesystem::path& dir) {
  sessions::DeviceRecord closed;
  closed.ID = "dev-0000abcd";
  closed.IP = "192.168.1.50";
  closed.Type = "cw3";
  closed.ConnectedAt = linetally::Time{1782327440, 0, 0};
  closed.DisconnectedAt = linetally::Time{1782331040, 0, 0};
  closed.DataFile = "events-dev-0000abcd.jsonl";
  closed.EventCount = 360;
  // The open session starts as a copy of the closed one. It then loses its disconnect time and
  // gets its own ID, address, type, port and data file.
  sessions::DeviceRecord open = closed;
  open.ID = "dev-1234beef";
  open.IP = "10.0.0.7";
  open.Type = "iq4";
  open.Port = 10020;
  open.DisconnectedAt.reset();
  open.DataFile = "events-dev-1234beef.jsonl";
  open.EventCount = 0;

  sessions::State empty_state;
  sessions::State history;
  // Both history entries start from the same record, so the second one is given its own ID and
  // data file.
  history.DeviceHistory = {closed, closed};
  history.DeviceHistory[1].ID = "dev-0000abce";
  history.DeviceHistory[1].DataFile = "events-dev-0000abce.jsonl";
  sessions::State both = history;
  both.CurrentDevice = open;
  sessions::State only_open;
  only_open.CurrentDevice = open;

  // The && stops at the first failed write. On success the count of four matches the four files
  // written.
  bool ok = writeSeed(dir, "empty", sessions::EncodeState(empty_state)) &&
            writeSeed(dir, "history", sessions::EncodeState(history)) &&
            writeSeed(dir, "open-and-history", sessions::EncodeState(both)) &&
            writeSeed(dir, "open", sessions::EncodeState(only_open));
  return ok ? 4 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 2;
  }
  std::filesystem::path out(argv[1]);
  std::error_code ec;
  // Errors here are left in ec and not checked; a directory that could not be made shows up later
  // as a failed write.
  std::filesystem::create_directories(out / "device_answer", ec);
  std::filesystem::create_directories(out / "state_file", ec);
  int answers = deviceAnswers(out / "device_answer");
  int states = stateFiles(out / "state_file");
  // Exit status 1 means a write failed, while 2 is kept for a wrong argument count.
  if (answers < 0 || states < 0) {
    std::fprintf(stderr, "fuzz_seeds: cannot write into %s\n", argv[1]);
    return 1;
  }
  std::printf("%d device answers, %d state files\n", answers, states);
  return 0;
}
