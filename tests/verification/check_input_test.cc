// Validation of what a person sends: each bad field gets its own text, and
// the outcome follows from what was tested.

#include "internal/verification/check_input.h"

#include <gtest/gtest.h>

#include <string>

namespace linetally::verification {
namespace {

// Decodes the body and validates it for the given kind only when decoding succeeded. A decode
// failure is returned as it came.
Result<CheckRecord> validate(std::string_view body, CheckKind kind) {
  Result<CheckInput> input = DecodeCheckInput(body);
  if (!input) return Fail(input.error());
  return ValidateCheck(*input, kind);
}

constexpr CheckKind kPieces = CheckKind::kTestPieces;
constexpr CheckKind kWeight = CheckKind::kTestWeight;

TEST(CheckInputTest, RefusedWithTheReason) {
  // 501 one-byte characters, one over the 500-character limit.
  const std::string long_note(501, 'x');
  // Beside long_note, this shows the limit counts characters, not bytes: 1000 bytes of two-byte
  // characters are accepted.
  const std::string note_500_wide = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "\xc3\xa9";  // 500 characters, 1000 bytes
    return s;
  }();
  struct Case {
    std::string body;
    CheckKind kind;
    std::string text;  // empty: accepted
  };
  // Decode failures (empty body, non-object, wrong field types) all share one text, while each
  // other text names the field at fault. A piece without size_mm gets the range text, and pieces
  // without detected are still accepted. WHO and Routine are accepted where who is otherwise
  // required, so keys are matched without regard to case.
  const Case cases[] = {
      {"", kPieces, "invalid request body"},
      {"[1]", kPieces, "invalid request body"},
      {R"({"who":5})", kPieces, "invalid request body"},
      {R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":"2"}]})", kPieces,
       "invalid request body"},
      {R"({"who":"  ","pieces":[{"piece":"ferrous","size_mm":2,"detected":true}]})", kPieces,
       "name is required"},
      {R"({"who":"AB","pieces":[{"piece":"copper","size_mm":2,"detected":true}]})", kPieces,
       "unknown test piece: \"copper\" (ferrous, non_ferrous or stainless)"},
      {R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":0.05,"detected":true}]})", kPieces,
       "size out of range: ferrous must be 0.1 to 50 mm"},
      {R"({"who":"AB","pieces":[{"piece":"stainless","size_mm":50.5,"detected":true}]})", kPieces,
       "size out of range: stainless must be 0.1 to 50 mm"},
      {R"({"who":"AB","pieces":[{"piece":"stainless","detected":true}]})", kPieces,
       "size out of range: stainless must be 0.1 to 50 mm"},
      {R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":0.1,"detected":true},)"
       R"({"piece":"ferrous","size_mm":2,"detected":true}]})",
       kPieces, "each test piece may be named once"},
      {R"({"who":"AB","pieces":[]})", kPieces, "at least one test piece is required"},
      {R"({"who":"AB","test_weight_g":500,"shown_weight_g":500,"tolerance_g":1})", kPieces,
       "a metal detector is checked with test pieces, not a test weight"},
      {R"({"who":"AB","note":")" + long_note + R"(","pieces":[{"piece":"ferrous","size_mm":2}]})",
       kPieces, "note is longer than 500 characters"},
      {R"({"who":"AB","note":")" + note_500_wide +
           R"(","pieces":[{"piece":"ferrous","size_mm":2}]})",
       kPieces, ""},
      {R"({"who":"AB","corrects":0,"reason":"x","pieces":[{"piece":"ferrous","size_mm":2}]})",
       kPieces, "correction names a record that does not exist: 0"},
      {R"({"who":"AB","corrects":3,"pieces":[{"piece":"ferrous","size_mm":2}]})", kPieces,
       "a correction needs a reason"},
      {R"({"who":"AB","test_weight_g":0,"shown_weight_g":500,"tolerance_g":1})", kWeight,
       "test weight out of range: must be above 0 and up to 100000 g"},
      {R"({"who":"AB","test_weight_g":500,"shown_weight_g":100000.5,"tolerance_g":1})", kWeight,
       "weight shown out of range: must be above 0 and up to 100000 g"},
      {R"({"who":"AB","test_weight_g":500,"shown_weight_g":500})", kWeight,
       "tolerance out of range: must be 0 to 10000 g"},
      {R"({"who":"AB","routine":"ok"})", kWeight, "routine must be \"pass\" or \"fail\""},
      {R"({"who":"AB"})", kWeight,
       "a test weight, the weight shown and the tolerance are required, or the outcome of the "
       "checkweigher's "
       "own check routine"},
      {R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":2}]})", kWeight,
       "a checkweigher is checked with a test weight, not test pieces"},
      {R"({"WHO":"AB","Routine":"pass"})", kWeight, ""},
  };
  for (const Case& c : cases) {
    Result<CheckRecord> r = validate(c.body, c.kind);
    // An empty text marks a body that must be accepted; the message is built only from a refused
    // result.
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.text) << c.body;
    }
  }
}

TEST(CheckInputTest, OutcomeFollowsWhatWasTested) {
  struct Case {
    std::string body;
    CheckKind kind;
    bool passed;
  };
  // Pieces pass only when every piece was detected. For a weight, 500.2 against 500 is exactly the
  // 0.2 tolerance and passes, while 499.7 is 0.3 off and fails. A routine of fail fails the check
  // even when the weights agree.
  const Case cases[] = {
      {R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":2,"detected":true},)"
       R"({"piece":"non_ferrous","size_mm":2.5,"detected":true},{"piece":"stainless","size_mm":3,"detected":true}]})",
       kPieces, true},
      {R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":2,"detected":true},)"
       R"({"piece":"stainless","size_mm":3,"detected":false}]})",
       kPieces, false},
      {R"({"who":"AB","test_weight_g":500,"shown_weight_g":500.2,"tolerance_g":0.2})", kWeight,
       true},
      {R"({"who":"AB","test_weight_g":500,"shown_weight_g":499.7,"tolerance_g":0.2})", kWeight,
       false},
      {R"({"who":"AB","routine":"fail"})", kWeight, false},
      {R"({"who":"AB","test_weight_g":500,"shown_weight_g":500,"tolerance_g":0.2,"routine":"fail"})",
       kWeight, false},
  };
  for (const Case& c : cases) {
    Result<CheckRecord> r = validate(c.body, c.kind);
    // gtest builds the message after << only when the assertion fails, so r.error() is read only
    // for a refused result.
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->passed, c.passed) << c.body;
  }
}

TEST(CheckInputTest, IntervalIsBounded) {
  struct Case {
    std::string body;
    std::string text;
  };
  // 4 and 481, each one step outside 5 to 480, are refused; minutes sent as a string fails
  // decoding rather than the range check.
  const Case cases[] = {
      {R"({"minutes":30,"who":"QA"})", ""},
      {R"({"minutes":4,"who":"QA"})", "interval out of range: must be 5 to 480 minutes"},
      {R"({"minutes":481,"who":"QA"})", "interval out of range: must be 5 to 480 minutes"},
      {R"({"minutes":30})", "name is required"},
      {R"({"minutes":"30","who":"QA"})", "invalid request body"},
  };
  for (const Case& c : cases) {
    // Decodes and validates in the same order as validate, for an interval body.
    Result<CheckRecord> r = [&]() -> Result<CheckRecord> {
      Result<IntervalInput> input = DecodeIntervalInput(c.body);
      if (!input) return Fail(input.error());
      return ValidateInterval(*input);
    }();
    if (c.text.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      // Only the 30-minute case is accepted, so the stored minutes are checked against that value.
      EXPECT_EQ(r->interval_minutes, 30);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.text) << c.body;
    }
  }
}

}  // namespace
}  // namespace linetally::verification
