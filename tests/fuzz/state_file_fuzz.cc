// Fuzz target: the session registry file, state.json.
//
// The input is the file's content. It is decoded as the program does at
// start; a registry that decodes must encode to a file that decodes to the
// same registry and encodes to the same bytes again. The same content is
// then written into a temporary state directory and loaded from there, and
// the session marking that follows a start (a connect, or the disconnect of
// the open session) runs on it, as the API would run it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/sessions/registry.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace {

namespace sessions = linetally::sessions;

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "state file fault: %s\ncontent (%zu bytes): %.*s\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  linetally::Result<sessions::State> state = sessions::DecodeState(text);
  if (state) {
    std::string encoded = sessions::EncodeState(*state);
    linetally::Result<sessions::State> again = sessions::DecodeState(encoded);
    if (!again) fault("an encoded registry does not decode", encoded);
    if (!(*again == *state)) fault("decode -> encode -> decode changes the registry", text);
    if (sessions::EncodeState(*again) != encoded) fault("encoding is not stable", encoded);
  }

  static linetally::testing::TempDir* dir = new linetally::testing::TempDir();
  linetally::testing::WriteFileOrDie(sessions::StatePath(dir->path()), text);
  linetally::Result<sessions::State> loaded = sessions::LoadOrCreate(dir->path());
  if (loaded.has_value() != state.has_value()) fault("loading and decoding disagree", text);
  if (!loaded) return 0;
  if (!(*loaded == *state)) fault("loading gives another registry than decoding", text);

  if (loaded->CurrentDevice) {
    auto closed = sessions::MarkDeviceDisconnected(dir->path(), 7);
    if (!closed) return 0;  // a registry the API cannot close is reported, not a fault
    auto after = sessions::readState(dir->path());
    if (!after) fault("a closed session leaves an unreadable registry", text);
    if (after->CurrentDevice || after->DeviceHistory.empty() ||
        after->DeviceHistory.back().ID != loaded->CurrentDevice->ID ||
        after->DeviceHistory.back().EventCount != 7) {
      fault("closing the open session records something else", text);
    }
  } else {
    auto opened = sessions::MarkDeviceConnected(dir->path(), "127.0.0.1", "cw3", 10020);
    if (!opened) return 0;
    auto after = sessions::readState(dir->path());
    if (!after) fault("a new session leaves an unreadable registry", text);
    if (!after->CurrentDevice || !(*after->CurrentDevice == *opened) ||
        after->DeviceHistory != loaded->DeviceHistory) {
      fault("opening a session records something else", text);
    }
  }
  return 0;
}
