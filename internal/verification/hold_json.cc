/*
 * Writes one hold window as a JSON object, writing missing ends as null rather than leaving them
 * out, so every object has the same six keys.
 */
#include "internal/verification/hold_json.h"

namespace linetally::verification {

void WriteHoldWindow(JsonWriter& json, const HoldWindow& hold, const Time& session_start,
                     std::optional<int64_t> packs) {
  const EffectiveCheck* last_passed = hold.passed_before;
  json.BeginObject();
  json.Key("from");
  // A hold with no passed check before its failure starts at the session start.
  json.String(FormatRFC3339(last_passed ? last_passed->check->time : session_start));
  json.Key("from_check");
  if (last_passed) {
    json.Int(last_passed->check->seq);
  } else {
    json.Null();
  }
  json.Key("failed_at");
  json.String(FormatRFC3339(hold.failure->check->time));
  json.Key("failed_check");
  json.Int(hold.failure->check->seq);
  json.Key("until");
  if (hold.released_by) {
    json.String(FormatRFC3339(hold.released_by->check->time));
  } else {
    json.Null();
  }
  json.Key("packs");
  if (packs) {
    json.Int(*packs);
  } else {
    json.Null();
  }
  json.EndObject();
}

}  // namespace linetally::verification
