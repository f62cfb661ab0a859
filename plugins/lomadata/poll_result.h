// The outcome of one poll cycle: either the field maps of every command
// (PollData) or the first failure, classified (PollError). Values are the
// raw texts of the device's answers.
//
// Plain values; a PollResult belongs to the caller. ToJSON is thread-safe.

#ifndef LINETALLY_PLUGINS_LOMADATA_POLL_RESULT_H_
#define LINETALLY_PLUGINS_LOMADATA_POLL_RESULT_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lomadata {

// One command's answer: field name -> raw text.
using FieldMap = std::map<std::string, std::string>;
// Command name -> that command's field map.
using PollData = std::map<std::string, FieldMap>;

// Closed set of PollError::Type values.
inline constexpr char kErrorConnectionRefused[] = "connection_refused";
inline constexpr char kErrorConnectionTimeout[] = "connection_timeout";
inline constexpr char kErrorProtocol[] = "protocol_error";
inline constexpr char kErrorParse[] = "parse_error";

// JSON: {"type","message","retry_count","raw_data"}, raw_data left out
// when empty.
struct PollError {
  std::string Type;
  std::string Message;
  // Connection attempts this cycle made, the successful one included.
  int RetryCount = 0;
  // The answer's (normalised) fields when the minimum count or a type check
  // failed; empty otherwise.
  std::vector<std::string> RawData;

  bool operator==(const PollError&) const = default;
};

// JSON: {"data","error","device_id","timestamp","protocol","success"},
// "data" and "error" left out when absent.
// Success true goes with Data set and Error empty, and the reverse.
struct PollResult {
  std::optional<PollData> Data;
  std::optional<PollError> Error;
  std::string DeviceID;
  // Start of the cycle, UTC, whole seconds: "2026-01-27T14:30:45Z".
  std::string Timestamp;
  std::string Protocol;  // always "lomadata"
  bool Success = false;
};

inline constexpr char kProtocolName[] = "lomadata";

// Appends the compact JSON form of `result` to `out`.
void AppendJSON(std::string* out, const PollResult& result);
// The compact JSON form of `result`.
std::string ToJSON(const PollResult& result);

}  // namespace lomadata

#endif  // LINETALLY_PLUGINS_LOMADATA_POLL_RESULT_H_
