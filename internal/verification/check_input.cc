/*
 * Turns a request body into a CheckInput or IntervalInput, then validates that into a CheckRecord.
 * Decoding, through forEachMember and the read helpers, checks only JSON types and a few size
 * caps; a null member leaves its field at the default. ValidateCheck and ValidateInterval then
 * trim the texts, apply the header's ranges and work out the outcome. The record they return has
 * kind, who and the check or interval fields set. Its seq, time, session, device fields and prev
 * stay at their defaults.
 */
#include "internal/verification/check_input.h"

#include <simdjson.h>

#include <cmath>
#include <set>

#include "internal/base/json_names.h"
#include "internal/base/utf8.h"

namespace linetally::verification {
namespace {

namespace dom = simdjson::dom;

// Request bodies are small; a larger one is refused before parsing.
constexpr size_t kMaxBodyBytes = 16 * 1024;
// More pieces than a set of certified test pieces holds is a faulty request.
constexpr size_t kMaxPieces = 3;

// The same error stands for every decode failure, whether the cause is size, syntax or a member of
// the wrong type.
Error invalidBody() { return Error("invalid request body"); }

// An all-space text gives an empty view. Example: " \t " gives "", and "  Ann\n" gives "Ann".
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(start, end - start + 1);
}

// Characters of UTF-8 text; a byte that is not valid UTF-8 counts as one.
size_t countChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    uint32_t rune = 0;
    size_t len = DecodeUtf8(s, i, &rune);
    // When DecodeUtf8 returns 0, the byte is taken as one character and the index still moves
    // forward by one.
    i += len == 0 ? 1 : len;
  }
  return n;
}

bool readText(dom::element value, std::string* out) {
  // Null leaves *out as it was; any other non-string type fails the whole body.
  if (value.is_null()) return true;
  std::string_view text;
  if (value.get_string().get(text)) return false;
  *out = std::string(text);
  return true;
}

bool readNumber(dom::element value, std::optional<double>* out) {
  if (value.is_null()) return true;
  double v = 0;
  if (value.get_double().get(v)) return false;
  *out = v;
  return true;
}

bool readInteger(dom::element value, std::optional<int64_t>* out) {
  if (value.is_null()) return true;
  int64_t v = 0;
  if (value.get_int64().get(v)) return false;
  *out = v;
  return true;
}

bool readPieces(dom::element value, std::vector<TestPiece>* out) {
  if (value.is_null()) return true;
  dom::array array;
  if (value.get_array().get(array)) return false;
  // Caps the array at kMaxPieces * 4 = 12 items before reading any of them. Between 4 and 12 items
  // decode, and ValidateCheck then refuses more than three.
  if (array.size() > kMaxPieces * 4) return false;
  for (dom::element item : array) {
    dom::object object;
    if (item.get_object().get(object)) return false;
    TestPiece piece;
    // NaN marks a missing or null size, which ValidateCheck's isfinite test rejects as out of
    // range.
    piece.size_mm = std::nan("");
    for (dom::key_value_pair member : object) {
      FoldedName key(member.key);
      bool ok = true;
      if (key == "piece") {
        ok = readText(member.value, &piece.piece);
      } else if (key == "size_mm") {
        std::optional<double> size;
        ok = readNumber(member.value, &size);
        if (size) piece.size_mm = *size;
      } else if (key == "detected") {
        // get() returns an error code, so the negation is true on success. A null value leaves
        // detected false.
        ok = member.value.is_null() || !member.value.get_bool().get(piece.detected);
      }
      if (!ok) return false;
    }
    // Pieces are appended, so a body with two "pieces" members gets both lists.
    out->push_back(std::move(piece));
  }
  return true;
}

// Parses `body` as a JSON object and hands each member to `member`, which
// returns false for a value of the wrong type.
template <typename Fn>
Status forEachMember(std::string_view body, Fn member) {
  // Size is tested before parsing, and an empty or all-space body is refused without calling the
  // parser.
  if (body.size() > kMaxBodyBytes || trim(body).empty()) return Fail(invalidBody());
  try {
    dom::parser parser;
    dom::element doc;
    if (parser.parse(body.data(), body.size()).get(doc)) return Fail(invalidBody());
    dom::object object;
    // A valid JSON value that is not an object, such as an array or a number, is also an invalid
    // body.
    if (doc.get_object().get(object)) return Fail(invalidBody());
    for (dom::key_value_pair m : object) {
      // Members reach the callback in body order. A repeated scalar member overwrites an earlier
      // non-null value.
      if (!member(FoldedName(m.key), m.value)) return Fail(invalidBody());
    }
    return Ok();
  } catch (const std::exception&) {
    return Fail(invalidBody());
  }
}

// Used for both millimetre and gram limits. AppendShortDouble writes 0.1 as "0.1" and 100000 as
// "100000".
std::string formatMm(double v) {
  std::string out;
  AppendShortDouble(&out, v);
  return out;
}

// The range is open below and closed above. With 0 and 100000: 0 fails, 0.001 and 100000 pass, and
// missing, NaN or infinite values fail.
bool inRange(const std::optional<double>& v, double above, double up_to) {
  return v && std::isfinite(*v) && *v > above && *v <= up_to;
}

// Lengths are counted in characters, not bytes. An empty note passes.
Status validatePerson(const std::string& who, const std::string& note) {
  if (who.empty()) return Fail("name is required");
  if (countChars(who) > kMaxNameChars) {
    return Fail("name is longer than " + std::to_string(kMaxNameChars) + " characters");
  }
  if (countChars(note) > kMaxNoteChars) {
    return Fail("note is longer than " + std::to_string(kMaxNoteChars) + " characters");
  }
  return Ok();
}

}  // namespace

Result<CheckInput> DecodeCheckInput(std::string_view body) {
  CheckInput input;
  // Unknown names return true and are skipped. A listed name whose value has the wrong type fails
  // the whole body.
  Status decoded = forEachMember(body, [&input](const FoldedName& key, dom::element value) {
    if (key == "session") return readText(value, &input.session);
    if (key == "pieces") return readPieces(value, &input.pieces);
    if (key == "test_weight_g") return readNumber(value, &input.test_weight_g);
    if (key == "shown_weight_g") return readNumber(value, &input.shown_weight_g);
    if (key == "tolerance_g") return readNumber(value, &input.tolerance_g);
    if (key == "routine") return readText(value, &input.routine);
    if (key == "who") return readText(value, &input.who);
    if (key == "note") return readText(value, &input.note);
    if (key == "corrects") return readInteger(value, &input.corrects);
    if (key == "reason") return readText(value, &input.reason);
    return true;
  });
  if (!decoded) return Fail(decoded.error());
  return input;
}

Result<IntervalInput> DecodeIntervalInput(std::string_view body) {
  IntervalInput input;
  std::optional<int64_t> minutes;
  Status decoded = forEachMember(body, [&](const FoldedName& key, dom::element value) {
    if (key == "session") return readText(value, &input.session);
    if (key == "minutes") return readInteger(value, &minutes);
    if (key == "who") return readText(value, &input.who);
    return true;
  });
  if (!decoded) return Fail(decoded.error());
  // A missing or null minutes becomes 0, which ValidateInterval refuses as below
  // kMinIntervalMinutes.
  input.minutes = minutes.value_or(0);
  return input;
}

Result<CheckRecord> ValidateCheck(const CheckInput& input, CheckKind kind) {
  CheckRecord record;
  record.kind = RecordKind::kCheck;
  // Trimming comes before validation, so a who of only spaces fails as missing.
  record.who = std::string(trim(input.who));
  record.note = std::string(trim(input.note));
  if (Status person = validatePerson(record.who, record.note); !person) return Fail(person.error());

  if (input.corrects) {
    // Only the lower bound is tested here; whether a record with that seq exists is not checked in
    // this function.
    if (*input.corrects < 1) {
      return Fail("correction names a record that does not exist: " +
                  std::to_string(*input.corrects));
    }
    record.corrects = input.corrects;
    record.reason = std::string(trim(input.reason));
    if (record.reason.empty()) return Fail("a correction needs a reason");
    if (countChars(record.reason) > kMaxNoteChars) {
      return Fail("reason is longer than " + std::to_string(kMaxNoteChars) + " characters");
    }
  }

  // Any one of the three weights counts as given, and then all three must pass the range tests
  // below.
  const bool weights_given = input.test_weight_g || input.shown_weight_g || input.tolerance_g;
  if (kind == CheckKind::kTestPieces) {
    if (weights_given || !input.routine.empty()) {
      return Fail("a metal detector is checked with test pieces, not a test weight");
    }
    if (input.pieces.empty()) return Fail("at least one test piece is required");
    if (input.pieces.size() > kMaxPieces) return Fail("each test piece may be named once");
    std::set<std::string> seen;
    record.passed = true;
    for (const TestPiece& piece : input.pieces) {
      if (!IsTestPiece(piece.piece)) {
        return Fail("unknown test piece: \"" + piece.piece +
                    "\" (ferrous, non_ferrous or stainless)");
      }
      // set::insert returns false in .second for a piece name already seen.
      if (!seen.insert(piece.piece).second) return Fail("each test piece may be named once");
      if (!(std::isfinite(piece.size_mm) && piece.size_mm >= kMinPieceMm &&
            piece.size_mm <= kMaxPieceMm)) {
        return Fail("size out of range: " + piece.piece + " must be " + formatMm(kMinPieceMm) +
                    " to " + formatMm(kMaxPieceMm) + " mm");
      }
      // The check passes only when every piece was detected; one undetected piece fails it.
      record.passed = record.passed && piece.detected;
      record.pieces.push_back(piece);
    }
    return record;
  }

  if (!input.pieces.empty())
    return Fail("a checkweigher is checked with a test weight, not test pieces");
  if (!input.routine.empty() && input.routine != "pass" && input.routine != "fail") {
    return Fail("routine must be \"pass\" or \"fail\"");
  }
  // A checkweigher needs weights, a routine outcome, or both.
  if (!weights_given && input.routine.empty()) {
    return Fail(
        "a test weight, the weight shown and the tolerance are required, or the outcome of the "
        "checkweigher's own check routine");
  }
  record.passed = true;
  if (weights_given) {
    const std::string range = "must be above 0 and up to " + formatMm(kMaxWeightGrams) + " g";
    if (!inRange(input.test_weight_g, 0, kMaxWeightGrams))
      return Fail("test weight out of range: " + range);
    if (!inRange(input.shown_weight_g, 0, kMaxWeightGrams))
      return Fail("weight shown out of range: " + range);
    if (!input.tolerance_g || !std::isfinite(*input.tolerance_g) || *input.tolerance_g < 0 ||
        *input.tolerance_g > kMaxToleranceGrams) {
      return Fail("tolerance out of range: must be 0 to " + formatMm(kMaxToleranceGrams) + " g");
    }
    record.test_weight_g = input.test_weight_g;
    record.shown_weight_g = input.shown_weight_g;
    record.tolerance_g = input.tolerance_g;
    // A hair of slack so that 500.2 - 500 against 0.2 is not lost to binary
    // fractions.
    record.passed =
        std::fabs(*input.shown_weight_g - *input.test_weight_g) <= *input.tolerance_g + 1e-9;
  }
  // With weights and a routine both given, the outcome is their AND. Weights within tolerance with
  // a routine of "fail" record a fail.
  if (!input.routine.empty()) {
    record.routine = input.routine;
    record.passed = record.passed && input.routine == "pass";
  }
  return record;
}

Result<CheckRecord> ValidateInterval(const IntervalInput& input) {
  CheckRecord record;
  record.kind = RecordKind::kInterval;
  record.who = std::string(trim(input.who));
  if (Status person = validatePerson(record.who, ""); !person) return Fail(person.error());
  // Both bounds are inclusive: 5 and 480 pass, 4 and 481 fail.
  if (input.minutes < kMinIntervalMinutes || input.minutes > kMaxIntervalMinutes) {
    return Fail("interval out of range: must be " + std::to_string(kMinIntervalMinutes) + " to " +
                std::to_string(kMaxIntervalMinutes) + " minutes");
  }
  record.interval_minutes = input.minutes;
  return record;
}

}  // namespace linetally::verification
