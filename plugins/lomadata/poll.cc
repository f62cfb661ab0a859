// One poll cycle: every command of a list over one connection, each answer
// turned into a field map after its normaliser, minimum count and type
// checks; the first failure ends the cycle and is reported classified.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/time.h"
#include "plugins/lomadata/ascii.h"
#include "plugins/lomadata/connection.h"
#include "plugins/lomadata/framing.h"
#include "plugins/lomadata/protocol_internal.h"

namespace lomadata {

namespace {

// Formats an unsigned count as plain decimal digits, for index keys such as "0" and "1" and for
// messages. The 24-byte buffer holds the at most 20 digits of a 64-bit value.
std::string decimalText(size_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, end);
}

// Every parse-class failure is built here, so its Type is kErrorParse. `raw` carries the field
// list only when the count or type checks failed; checksum and framing failures leave it empty.
PollError parseFailure(std::string message, int attempts, std::vector<std::string> raw = {}) {
  return PollError{kErrorParse, std::move(message), attempts, std::move(raw)};
}

// For example, name "status", got 2 and minimum 4 give "status: insufficient fields: got 2, need
// at least 4". The 96-byte buffer fits the fixed text plus both numbers.
std::string insufficientFieldsMessage(std::string_view name, size_t got, int minimum) {
  std::string message(name);
  char buf[96];
  std::snprintf(buf, sizeof(buf), ": insufficient fields: got %zu, need at least %d", got,
                minimum);
  message += buf;
  return message;
}

}  // namespace

linetally::Status validateFields(const std::vector<std::string>& fields,
                                 const std::vector<FieldSpec>& specs) {
  // Positions beyond the shorter list are not checked. Extra fields pass untyped, and missing
  // fields are left to the minimum-count check.
  size_t checked = std::min(fields.size(), specs.size());
  for (size_t i = 0; i < checked; ++i) {
    const std::string& value = fields[i];
    // An empty value passes whatever its spec says, so a blank field never fails the type check.
    if (value.empty() || validateFieldType(value, specs[i].Type)) continue;
    // The message names the position, the spec's name and expected type, and the offending value
    // quoted.
    std::string message = "field " + decimalText(i) + " (" + specs[i].Name + "): expected " +
                          fieldTypeName(specs[i].Type) + ", got " + linetally::QuoteText(value);
    return linetally::Fail(std::move(message));
  }
  return linetally::Ok();
}

FieldMap mapFieldsToNames(const std::vector<std::string>& fields,
                          const std::vector<FieldSpec>& specs) {
  FieldMap map;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Fields past the end of the specs are keyed by their index. If two specs share a name,
    // emplace keeps the first value and drops the later one.
    map.emplace(i < specs.size() ? specs[i].Name : decimalText(i), fields[i]);
  }
  return map;
}

FieldMap mapFieldsToIndices(const std::vector<std::string>& fields) {
  FieldMap map;
  for (size_t i = 0; i < fields.size(); ++i) map.emplace(decimalText(i), fields[i]);
  return map;
}

std::expected<FieldMap, PollError> processNamedFields(std::vector<std::string> fields,
                                                      int minimum, int attempts,
                                                      std::string_view name,
                                                      const std::vector<FieldSpec>& specs) {
  // A minimum of zero or below skips the count check. The count is tested before the types, so a
  // short answer is reported as short rather than as a type error.
  if (minimum > 0 && fields.size() < static_cast<size_t>(minimum)) {
    std::string message = insufficientFieldsMessage(name, fields.size(), minimum);
    return std::unexpected(parseFailure(std::move(message), attempts, std::move(fields)));
  }
  // The fields go into the error whole, so RawData shows what failed the check.
  if (auto status = validateFields(fields, specs); !status) {
    std::string message(name);
    message += " validation failed: ";
    message += status.error().message();
    return std::unexpected(parseFailure(std::move(message), attempts, std::move(fields)));
  }
  return mapFieldsToNames(fields, specs);
}

std::expected<FieldMap, PollError> processIndexedFields(std::vector<std::string> fields,
                                                        int minimum, int attempts,
                                                        std::string_view name) {
  // A lone "empty", in any ASCII case, yields an empty map without checking the minimum. That map
  // is still stored under the command's name, unlike the EmptyMarker case in executeCommand.
  if (fields.size() == 1 && EqualFoldASCII(fields[0], "empty")) return FieldMap{};
  if (minimum <= 0 || fields.size() >= static_cast<size_t>(minimum)) {
    return mapFieldsToIndices(fields);
  }
  std::string message = insufficientFieldsMessage(name, fields.size(), minimum);
  return std::unexpected(parseFailure(std::move(message), attempts, std::move(fields)));
}

// The match is case-sensitive, and any other failure text is classified as a timeout. `attempts`
// becomes RetryCount.
PollError classifyError(const linetally::Error& err, int attempts) {
  const std::string& text = err.message();
  bool refused = text.find("connection refused") != std::string::npos;
  return PollError{refused ? kErrorConnectionRefused : kErrorConnectionTimeout, text, attempts,
                   {}};
}

std::expected<std::optional<FieldMap>, PollError> Connection::executeCommand(
    int attempts, const CommandConfig& command) {
  // A send failure is a protocol error. The later checksum, framing and field failures are all
  // parse errors.
  linetally::Result<std::string> response = SendCommand(command.Command);
  if (!response) {
    return std::unexpected(PollError{kErrorProtocol,
                                     "failed to send " + command.Name +
                                         " command: " + response.error().message(),
                                     attempts,
                                     {}});
  }
  // checksum_ decides for the whole connection whether the raw answer is verified before it is
  // parsed.
  if (checksum_) {
    if (auto status = validateChecksum(*response); !status) {
      return std::unexpected(parseFailure(
          command.Name + " checksum validation failed: " + status.error().message(), attempts));
    }
  }
  linetally::Result<std::vector<std::string>> fields =
      ParseResponse(*response, command.ResponsePrefix);
  if (!fields) {
    return std::unexpected(parseFailure(
        "failed to parse " + command.Name + " response: " + fields.error().message(), attempts));
  }
  // The EmptyMarker is compared exactly against the parsed, not yet normalised, field. A match
  // returns nullopt, so PollDeviceMulti leaves this command out of the data entirely.
  if (!command.EmptyMarker.empty() && fields->size() == 1 &&
      (*fields)[0] == command.EmptyMarker) {
    return std::optional<FieldMap>();
  }
  // The normaliser runs before counting and type checks. The minimum and specs therefore apply to
  // its output, and RawData holds normalised fields.
  if (command.NormalizeFields != nullptr) *fields = command.NormalizeFields(std::move(*fields));

  // A MinFields of 0 with specs requires every spec field; for example, 5 specs give a minimum of
  // 5. A negative MinFields stays negative and disables the count check.
  int minimum = command.MinFields;
  if (minimum == 0 && command.FieldSpecs != nullptr) {
    minimum = static_cast<int>(command.FieldSpecs->size());
  }
  std::expected<FieldMap, PollError> map =
      command.FieldSpecs != nullptr
          ? processNamedFields(std::move(*fields), minimum, attempts, command.Name,
                               *command.FieldSpecs)
          : processIndexedFields(std::move(*fields), minimum, attempts, command.Name);
  if (!map) return std::unexpected(std::move(map.error()));
  return std::optional<FieldMap>(std::move(*map));
}

PollResult Connection::PollDeviceMulti(std::string_view device_id,
                                       const std::vector<CommandConfig>& commands) {
  PollResult result;
  result.DeviceID = std::string(device_id);
  // The time is taken before connecting, so it marks the cycle's start even when Connect retries.
  result.Timestamp = linetally::FormatRFC3339(linetally::Time::Now());
  result.Protocol = kProtocolName;
  result.Success = false;

  // Connect reports its attempt count even on failure. The count is handed to every error this
  // cycle can produce.
  auto [attempts, status] = Connect();
  if (!status) {
    // Disconnect is not called on this path.
    result.Error = classifyError(status.error(), attempts);
    return result;
  }

  PollData data;
  // Commands run in list order on one connection. The first failure disconnects and returns
  // without Data, discarding the maps already gathered.
  for (const CommandConfig& command : commands) {
    auto outcome = executeCommand(attempts, command);
    if (!outcome) {
      Disconnect();
      result.Error = std::move(outcome.error());
      return result;
    }
    // A later command with the same Name replaces the earlier command's map.
    if (outcome->has_value()) data.insert_or_assign(command.Name, std::move(**outcome));
  }
  Disconnect();
  // Data and Success are set only once every command has succeeded, so Success true always comes
  // with Data and without Error.
  result.Data = std::move(data);
  result.Success = true;
  return result;
}

}  // namespace lomadata
