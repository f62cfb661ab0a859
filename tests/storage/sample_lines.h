// Event lines for the storage tests, written by the store's own encoder: a
// successful IQ4 poll with one data field, or an error event when `error`
// is given. Their timestamps rise ten seconds per id.
#ifndef LINETALLY_TESTS_STORAGE_SAMPLE_LINES_H_
#define LINETALLY_TESTS_STORAGE_SAMPLE_LINES_H_

#include <cstdint>
#include <string>

#include "internal/storage/event.h"

namespace linetally::storage {

inline std::string EventLine(int64_t id, const std::string& error = "") {
  Event e;
  e.ID = id;
  e.Timestamp = Time{1782327440 + 10 * id, 0, 0};
  e.DeviceIP = "192.168.1.50";
  e.Command = error.empty() ? "general" : "error";
  e.Success = error.empty();
  if (error.empty()) e.Data = {{"accept_count", std::to_string(id)}};
  e.Error = error;
  std::string line;
  AppendEventJSON(&line, e);
  return line;
}

}  // namespace linetally::storage

#endif  // LINETALLY_TESTS_STORAGE_SAMPLE_LINES_H_
