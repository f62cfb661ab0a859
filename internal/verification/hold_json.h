// One hold window as JSON, as the checks list and the session report both
// give it: {"from", "from_check", "failed_at", "failed_check", "until",
// "packs"}. A pure function; thread-safe.

#ifndef LINETALLY_INTERNAL_VERIFICATION_HOLD_JSON_H_
#define LINETALLY_INTERNAL_VERIFICATION_HOLD_JSON_H_

#include <cstdint>
#include <optional>

#include "internal/base/json_writer.h"
#include "internal/base/time.h"
#include "internal/verification/schedule.h"

namespace linetally::verification {

// Writes `hold` as one object: from the last passed check before the
// failure (its time and seq), or from `session_start` with a null
// "from_check"; "until" the passed check that released it, null while still
// on hold; `packs` null when not known.
void WriteHoldWindow(JsonWriter& json, const HoldWindow& hold, const Time& session_start,
                     std::optional<int64_t> packs);

}  // namespace linetally::verification

#endif  // LINETALLY_INTERNAL_VERIFICATION_HOLD_JSON_H_
