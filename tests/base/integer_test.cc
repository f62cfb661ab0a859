// The integer parser: every form its callers take (plain digits for ports and
// counters, a sign for configuration values and queries, base prefixes for
// flags), the edges of each width in use, and the texts all of them refuse.

#include "internal/base/integer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linetally {
namespace {

// Which ParseInteger instantiation a case runs through.
enum class Width { kU16, kI64, kU64 };

// The parsed value as text, or "syntax" / "range".
template <typename T>
std::string outcomeText(const std::expected<T, IntegerError>& r) {
  // Any error other than kSyntax is shown as "range".
  if (r) return std::to_string(*r);
  return r.error() == IntegerError::kSyntax ? "syntax" : "range";
}

std::string parseAs(std::string_view text, IntegerForm form, Width width) {
  switch (width) {
    case Width::kU16: return outcomeText(ParseInteger<uint16_t>(text, form));
    case Width::kI64: return outcomeText(ParseInteger<int64_t>(text, form));
    case Width::kU64: return outcomeText(ParseInteger<uint64_t>(text, form));
  }
  // Reached only for a Width outside the three cases.
  return "unreachable";
}

// Only minus is named here; the other fields take their default member values, and the refused
// "+5" below shows that plus is off.
constexpr IntegerForm kMinusOnly{.minus = true};
// Either sign, 0x and 0b in either letter case, 0o, and a bare leading 0 read as octal.
constexpr IntegerForm kFlagForm{.plus = true, .minus = true, .prefixes = true};

TEST(ParseIntegerTest, AcceptsExactlyTheFormsAsked) {
  struct Case {
    std::string text;
    IntegerForm form;
    Width width;
    std::string want;
  };
  // Trailing junk decides before size, so "99999999999999999999x" is syntax although its digits
  // alone overflow. A minus on an unsigned width passes only for zero. The lowest int64 is
  // accepted in decimal and hex because the negative range is one wider. Leading zeros are decimal
  // in kDigitsOnly ("007" is 7) but octal with prefixes ("017" is 15, "08" is syntax). The NUL
  // case is two bytes long, so the parser must see the NUL rather than stop at it.
  const std::vector<Case> cases = {
      // Digits only (ports, spool numbers, sizes).
      {"0", kDigitsOnly, Width::kU16, "0"},
      {"10010", kDigitsOnly, Width::kU16, "10010"},
      {"65535", kDigitsOnly, Width::kU16, "65535"},
      {"65536", kDigitsOnly, Width::kU16, "range"},
      {"007", kDigitsOnly, Width::kU16, "7"},
      {"18446744073709551615", kDigitsOnly, Width::kU64, "18446744073709551615"},
      {"18446744073709551616", kDigitsOnly, Width::kU64, "range"},
      {"99999999999999999999x", kDigitsOnly, Width::kU64, "syntax"},
      {"", kDigitsOnly, Width::kU16, "syntax"},
      {"+1", kDigitsOnly, Width::kU16, "syntax"},
      {"-1", kDigitsOnly, Width::kU64, "syntax"},
      {" 1", kDigitsOnly, Width::kU16, "syntax"},
      {"1 ", kDigitsOnly, Width::kU16, "syntax"},
      {"1x", kDigitsOnly, Width::kU16, "syntax"},
      {"0x10", kDigitsOnly, Width::kU16, "syntax"},
      {"1.0", kDigitsOnly, Width::kU64, "syntax"},
      {std::string("1\0", 2), kDigitsOnly, Width::kU64, "syntax"},
      // One optional sign (configuration values, queries, device fields).
      {"+42", kSignedDecimal, Width::kI64, "42"},
      {"-42", kSignedDecimal, Width::kI64, "-42"},
      {"-0", kSignedDecimal, Width::kI64, "0"},
      {"9223372036854775807", kSignedDecimal, Width::kI64, "9223372036854775807"},
      {"9223372036854775808", kSignedDecimal, Width::kI64, "range"},
      {"-9223372036854775808", kSignedDecimal, Width::kI64, "-9223372036854775808"},
      {"-9223372036854775809", kSignedDecimal, Width::kI64, "range"},
      {"-1", kSignedDecimal, Width::kU64, "range"},
      {"-0", kSignedDecimal, Width::kU16, "0"},
      {"+", kSignedDecimal, Width::kI64, "syntax"},
      {"-", kSignedDecimal, Width::kI64, "syntax"},
      {"+-5", kSignedDecimal, Width::kI64, "syntax"},
      {"-+5", kSignedDecimal, Width::kI64, "syntax"},
      {"++5", kSignedDecimal, Width::kI64, "syntax"},
      {"--5", kSignedDecimal, Width::kI64, "syntax"},
      {"\t7", kSignedDecimal, Width::kI64, "syntax"},
      {"7\n", kSignedDecimal, Width::kI64, "syntax"},
      {"- 7", kSignedDecimal, Width::kI64, "syntax"},
      {"1_000", kSignedDecimal, Width::kI64, "syntax"},
      {"0x10", kSignedDecimal, Width::kI64, "syntax"},
      {"1e3", kSignedDecimal, Width::kI64, "syntax"},
      // '-' without '+' (the simulator's options).
      {"-5", kMinusOnly, Width::kI64, "-5"},
      {"+5", kMinusOnly, Width::kI64, "syntax"},
      // Signs and base prefixes (command-line flags).
      {"8080", kFlagForm, Width::kI64, "8080"},
      {"0", kFlagForm, Width::kI64, "0"},
      {"0x1F", kFlagForm, Width::kI64, "31"},
      {"0X1f", kFlagForm, Width::kI64, "31"},
      {"-0x10", kFlagForm, Width::kI64, "-16"},
      {"0o17", kFlagForm, Width::kI64, "15"},
      {"017", kFlagForm, Width::kI64, "15"},
      {"0b101", kFlagForm, Width::kI64, "5"},
      {"+0B11", kFlagForm, Width::kI64, "3"},
      {"08", kFlagForm, Width::kI64, "syntax"},
      {"0x", kFlagForm, Width::kI64, "syntax"},
      {"0b2", kFlagForm, Width::kI64, "syntax"},
      {"0xg", kFlagForm, Width::kI64, "syntax"},
      {"8o", kFlagForm, Width::kI64, "syntax"},
      {"abc", kFlagForm, Width::kI64, "syntax"},
      {"0x7fffffffffffffff", kFlagForm, Width::kI64, "9223372036854775807"},
      {"0x8000000000000000", kFlagForm, Width::kI64, "range"},
      {"-0x8000000000000000", kFlagForm, Width::kI64, "-9223372036854775808"},
      {"0xffffffffffffffff", kFlagForm, Width::kU64, "18446744073709551615"},
      {"0x10000000000000000", kFlagForm, Width::kU64, "range"},
      {"99999999999999999999", kFlagForm, Width::kI64, "range"},
      {"99999999999999999999z", kFlagForm, Width::kI64, "syntax"},
  };
  for (const Case& c : cases) {
    // PrintToString keeps unprintable bytes such as the NUL visible, and the flags and width
    // number show which form a failing case used.
    EXPECT_EQ(parseAs(c.text, c.form, c.width), c.want)
        << "text " << testing::PrintToString(c.text) << " plus=" << c.form.plus
        << " minus=" << c.form.minus << " prefixes=" << c.form.prefixes
        << " width=" << static_cast<int>(c.width);
  }
}

}  // namespace
}  // namespace linetally
