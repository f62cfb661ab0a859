// Internal steps of the poll cycle and the connection back-off, exposed for
// tests and for the other files of this directory. Not for other callers.
// Pure functions (the back-off keeps its own state); thread-safe except that
// one ConnectBackoff must not be shared between threads.

#ifndef LINETALLY_PLUGINS_LOMADATA_PROTOCOL_INTERNAL_H_
#define LINETALLY_PLUGINS_LOMADATA_PROTOCOL_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "plugins/lomadata/fields.h"
#include "plugins/lomadata/poll_result.h"

namespace lomadata {

// Exponential back-off between connection attempts: each wait is drawn
// uniformly from [1 - randomization, 1 + randomization] x the current
// interval, which then grows by `multiplier` up to `max_interval`. No limit
// on total time; the caller counts the attempts.
class ConnectBackoff {
 public:
  ConnectBackoff(std::chrono::nanoseconds initial, double multiplier, double randomization,
                 std::chrono::nanoseconds max_interval, uint64_t seed);

  // The next wait.
  std::chrono::nanoseconds NextBackOff();
  // The interval the next wait is drawn around.
  std::chrono::nanoseconds CurrentInterval() const { return current_; }

 private:
  std::chrono::nanoseconds current_;
  double multiplier_;
  double randomization_;
  std::chrono::nanoseconds max_;
  uint64_t state_;  // random generator state
};

// Initial interval `retryDelay` when above zero, else 2 s; x2; 0.5; 60 s.
ConnectBackoff newConnectBackoff(std::chrono::nanoseconds retry_delay);

// Checks fields[i] against specs[i] while both exist; empty values pass.
// Error: "field %d (%s): expected %s, got %q".
linetally::Status validateFields(const std::vector<std::string>& fields,
                                 const std::vector<FieldSpec>& specs);

// Keys position i by specs[i].Name, or by "i" beyond the specs.
FieldMap mapFieldsToNames(const std::vector<std::string>& fields,
                          const std::vector<FieldSpec>& specs);
// Keys position i by "i".
FieldMap mapFieldsToIndices(const std::vector<std::string>& fields);

std::expected<FieldMap, PollError> processNamedFields(std::vector<std::string> fields,
                                                      int minimum, int attempts,
                                                      std::string_view name,
                                                      const std::vector<FieldSpec>& specs);
std::expected<FieldMap, PollError> processIndexedFields(std::vector<std::string> fields,
                                                        int minimum, int attempts,
                                                        std::string_view name);

// A failed Connect as a PollError: "connection_refused" when the text holds
// "connection refused", else "connection_timeout".
PollError classifyError(const linetally::Error& err, int attempts);

}  // namespace lomadata

#endif  // LINETALLY_PLUGINS_LOMADATA_PROTOCOL_INTERNAL_H_
