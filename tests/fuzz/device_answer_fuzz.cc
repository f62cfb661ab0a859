// Fuzz target: a device's answer to one command of a poll cycle.
//
// Input: one selector byte, then the answer bytes as they came off the
// socket. The selector's low four bits pick one of the seven built-in
// commands (IQ4 general and contaminants, the five CW3 commands; modulo 7),
// bit 4 turns checksums on and bit 5 reads the answer in indexed mode (no
// field names, no type checks).
//
// The answer goes the way a poll cycle takes it (Connection::executeCommand,
// whose socket part is left out): checksum check, framing and field
// extraction with the prefix, the empty marker, the command's normaliser,
// the minimum count and the type checks, then the poll result. Also each of
// the three normalisers runs on the extracted fields, whatever the command.
// Checked: the poll result's JSON is valid JSON, says what the result holds,
// and every field value that is valid UTF-8 comes back unchanged from it.

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/framing.h"
#include "plugins/lomadata/poll_result.h"
#include "plugins/lomadata/protocol_internal.h"

namespace {

using lomadata::CommandConfig;
using lomadata::FieldMap;
using lomadata::PollError;
using lomadata::PollResult;

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "device answer fault: %s\n(%zu bytes): %.*s\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

const std::vector<CommandConfig>& commands() {
  static const std::vector<CommandConfig>* commands = [] {
    auto* all = new std::vector<CommandConfig>(lomadata::DefaultIQ4Commands());
    for (CommandConfig& c : lomadata::DefaultCW3Commands()) all->push_back(std::move(c));
    return all;
  }();
  return *commands;
}

PollError parseError(std::string message) {
  return PollError{lomadata::kErrorParse, std::move(message), 1, {}};
}

// One command's outcome: a field map, nothing (the empty marker), or the
// poll error, as the poll cycle decides it.
std::expected<std::optional<FieldMap>, PollError> process(std::string_view response,
                                                          const CommandConfig& command,
                                                          bool checksum) {
  if (checksum) {
    if (auto status = lomadata::validateChecksum(response); !status) {
      return std::unexpected(
          parseError(command.Name + " checksum validation failed: " + status.error().message()));
    }
  }
  auto fields = lomadata::ParseResponse(response, command.ResponsePrefix);
  if (!fields) {
    return std::unexpected(
        parseError("failed to parse " + command.Name + " response: " + fields.error().message()));
  }
  for (auto normalize : {lomadata::normalizeGeneralFields, lomadata::normalizeCW3ProductSettings,
                         lomadata::normalizeCW3LastBatch}) {
    (void)normalize(*fields);
  }
  if (!command.EmptyMarker.empty() && fields->size() == 1 && (*fields)[0] == command.EmptyMarker) {
    return std::optional<FieldMap>();
  }
  if (command.NormalizeFields != nullptr) *fields = command.NormalizeFields(std::move(*fields));
  int minimum = command.MinFields;
  if (minimum == 0 && command.FieldSpecs != nullptr) {
    minimum = static_cast<int>(command.FieldSpecs->size());
  }
  auto map = command.FieldSpecs != nullptr
                 ? lomadata::processNamedFields(std::move(*fields), minimum, 1, command.Name,
                                                *command.FieldSpecs)
                 : lomadata::processIndexedFields(std::move(*fields), minimum, 1, command.Name);
  if (!map) return std::unexpected(std::move(map.error()));
  return std::optional<FieldMap>(std::move(*map));
}

bool validUtf8(const std::string& s) { return simdjson::validate_utf8(s.data(), s.size()); }

void checkJson(const PollResult& result, std::string_view answer) {
  std::string json = lomadata::ToJSON(result);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json).get(root) != simdjson::SUCCESS)
    fault("poll result JSON does not parse", json);
  bool success = false;
  if (root["success"].get(success) != simdjson::SUCCESS || success != result.Success) {
    fault("poll result JSON has another success", json);
  }
  if (result.Data) {
    simdjson::dom::object data;
    if (root["data"].get(data) != simdjson::SUCCESS) fault("poll result JSON lacks data", json);
    for (const auto& [command, fields] : *result.Data) {
      simdjson::dom::object map;
      if (data[command].get(map) != simdjson::SUCCESS) fault("command missing from data", json);
      size_t count = 0;
      for (auto member : map) {
        (void)member;
        ++count;
      }
      if (count != fields.size()) fault("data holds another number of fields", answer);
      for (const auto& [name, value] : fields) {
        std::string_view written;
        if (map[name].get(written) != simdjson::SUCCESS) fault("field missing from data", json);
        if (validUtf8(value) && written != value) fault("field value changed in JSON", answer);
      }
    }
  }
  if (result.Error) {
    std::string_view message;
    if (root["error"]["message"].get(message) != simdjson::SUCCESS || message.empty()) {
      fault("poll error without a message", json);
    }
    simdjson::dom::array raw;
    auto raw_error = root["error"]["raw_data"].get(raw);
    if (result.Error->RawData.empty() != (raw_error != simdjson::SUCCESS)) {
      fault("raw_data present exactly when fields are kept", json);
    }
    if (raw_error == simdjson::SUCCESS && raw.size() != result.Error->RawData.size()) {
      fault("raw_data holds another number of fields", json);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  CommandConfig command = commands()[(selector & 0x0F) % commands().size()];
  if (selector & 0x20) command.FieldSpecs = nullptr;
  const bool checksum = (selector & 0x10) != 0;

  PollResult result;
  result.DeviceID = "line-1";
  result.Timestamp = "2026-01-27T14:30:45Z";
  result.Protocol = lomadata::kProtocolName;
  auto outcome = process(answer, command, checksum);
  if (outcome) {
    result.Data.emplace();
    if (outcome->has_value()) result.Data->insert_or_assign(command.Name, std::move(**outcome));
    result.Success = true;
  } else {
    result.Error = std::move(outcome.error());
    if (result.Error->Message.empty()) fault("a poll error without a message", answer);
  }
  checkJson(result, answer);
  return 0;
}
