/*
 * Checks the byte-level protocol: building command frames, computing and validating the trailing
 * checksum, and splitting a response frame into fields after its prefix. Expected bytes and error
 * messages are written out literally, so the tests pin the exact wire format and error text.
 */
#include <gtest/gtest.h>

#include "plugins/lomadata/framing.h"

namespace lomadata {
namespace {

// Builds a string from byte values, so bytes above 0x7F and control bytes can be written as
// numbers.
std::string byteString(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The checksum flag adds exactly one byte after ETX; otherwise the frames are identical.
TEST(CommandFrame, MachineWithAndWithoutChecksum) {
  std::string with;
  AppendCommandFrame(&with, "Machine?", true);
  EXPECT_EQ(with, byteString({0x02, 0x4D, 0x61, 0x63, 0x68, 0x69, 0x6E, 0x65, 0x3F, 0x03, 0x0C}));
  std::string without;
  AppendCommandFrame(&without, "Machine?", false);
  EXPECT_EQ(without, byteString({0x02, 0x4D, 0x61, 0x63, 0x68, 0x69, 0x6E, 0x65, 0x3F, 0x03}));
  std::string general;
  AppendCommandFrame(&general, "10C", false);
  EXPECT_EQ(general, byteString({0x02, 0x31, 0x30, 0x43, 0x03}));
}

// The checksum is (256 - sum % 256) % 256 with 0 mapped to 1. For example, {0xFF, 0xFF} gives 254
// mod 256, and 256 - 254 = 2.
TEST(CalcChecksum, TwosComplementWithZeroReplaced) {
  EXPECT_EQ(calcChecksum("Machine?"), 0x0C);
  EXPECT_EQ(calcChecksum(byteString({0x01})), 0xFF);
  EXPECT_EQ(calcChecksum(byteString({0xFF, 0x01})), 0x01);  // sum 256
  EXPECT_EQ(calcChecksum(byteString({0x80, 0x80})), 0x01);  // sum 256
  EXPECT_EQ(calcChecksum(""), 0x01);                   // sum 0
  EXPECT_EQ(calcChecksum(byteString({0xFF, 0xFF})), 0x02);  // sum 510 = 254 mod 256
}

struct ChecksumCase {
  const char* label;
  std::string response;
  std::string error;  // empty: valid
};

// Noise before STX and after the checksum byte is ignored. The zero-sum payload shows that
// validation expects the same 0-to-1 replacement. An ETX ahead of the first STX fails even when a
// later ETX follows.
TEST(ValidateChecksum, Table) {
  const std::string payload = "machine=A";
  const uint8_t good = calcChecksum(payload);
  const ChecksumCase cases[] = {
      {"valid", "\x02" + payload + "\x03" + std::string(1, static_cast<char>(good)), ""},
      {"noise around the frame",
       "xx\x02" + payload + "\x03" + std::string(1, static_cast<char>(good)) + "tail", ""},
      {"no checksum byte", "\x02" + payload + "\x03", "missing checksum byte after ETX"},
      {"wrong byte", "\x02" + payload + "\x03\x7f",
       "checksum mismatch: got 0x7f, want 0x" + [&] {
         // Two lowercase hex digits plus the terminating NUL fill the three bytes, matching the
         // got/want format of the message.
         char buf[3];
         snprintf(buf, sizeof(buf), "%02x", good);
         return std::string(buf);
       }()},
      {"zero-sum payload", "\x02\x80\x80\x03\x01", ""},
      {"no STX", "machine=A\x03\x10", "missing STX/ETX markers"},
      {"no ETX", "\x02machine=A", "missing STX/ETX markers"},
      {"ETX before STX", "\x03\x02machine=A\x03\x10", "missing STX/ETX markers"},
  };
  for (const ChecksumCase& c : cases) {
    linetally::Status status = validateChecksum(c.response);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << c.label << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value()) << c.label;
      EXPECT_EQ(status.error().message(), c.error) << c.label;
    }
  }
}

struct ParseCase {
  const char* label;
  std::string response;
  std::string prefix;
  std::vector<std::string> fields;
  std::string error;  // empty: success
};

// The prefix is matched case-insensitively at the start of the first field and cut off; if nothing
// is left, that field is dropped rather than kept empty. Only the span from the first STX to its
// ETX is split, so trailing bytes are ignored. Field bytes pass through unchanged, and a
// mismatched prefix is quoted with backslash escapes.
TEST(ParseResponse, Table) {
  // Fields are counted as separators plus one and limited to 1024 before the prefix is checked.
  // 1023 separators give 1024 fields; the empty prefix field is dropped, leaving 1023 empty
  // strings. A payload of 60,000 separators with the wrong prefix still fails on the count.
  const ParseCase cases[] = {
      {"prefix glued to the first value", "\x02" "currentstats=1\x1f" "10:00:00\x03",
       "currentstats=", {"1", "10:00:00"}, ""},
      {"prefix in capitals", "\x02" "CURRENTSTATS=1\x1f" "10:00:00\x03", "currentstats=",
       {"1", "10:00:00"}, ""},
      {"prefix alone, empty last field kept", "\x02machine=\x1f" "A\x1f\x03", "machine=",
       {"A", ""}, ""},
      {"payload is exactly the prefix", "\x02machine=\x03", "machine=", {}, ""},
      {"empty payload, empty prefix", "\x02\x03", "", {}, ""},
      {"empty fields inside", "\x02" "305\x1f\x1f" "x\x03", "305", {"", "x"}, ""},
      {"noise before STX and after the frame", "\x06junk\x02" "30Ca\x1f" "b\x03\x55more\x03",
       "30C", {"a", "b"}, ""},
      {"bytes kept unchanged", "\x02" "305 a\xff\x1f \x03", "305", {" a\xff", " "}, ""},
      {"wrong prefix", "\x02" "31Cxyz\x1f" "1\x03", "30C", {},
       "unexpected response prefix: got \"31Cxyz\", want \"30C\""},
      {"first field shorter than the prefix", "\x02mach\x03", "machine=", {},
       "unexpected response prefix: got \"mach\", want \"machine=\""},
      {"quoted with escapes", "\x02" "a\"b\\\x01\x03", "x", {},
       "unexpected response prefix: got \"a\\\"b\\\\\\x01\", want \"x\""},
      {"ETX before every STX", "\x03\x02machine=A\x03", "machine=", {},
       "invalid response: missing STX/ETX markers"},
      {"no ETX yet", "\x02machine=A\x1f", "machine=", {},
       "invalid response: missing STX/ETX markers"},
      {"nothing", "", "machine=", {}, "invalid response: missing STX/ETX markers"},
      {"1024 fields, the most allowed", "\x02" "305" + std::string(1023, '\x1f') + "\x03", "305",
       std::vector<std::string>(1023), ""},
      {"1025 fields", "\x02" "305" + std::string(1024, '\x1f') + "\x03", "305", {},
       "invalid response: too many fields: got 1025, at most 1024"},
      {"60,000 separators, counted before the prefix", "\x02" "x" + std::string(60000, '\x1f') + "\x03",
       "305", {}, "invalid response: too many fields: got 60001, at most 1024"},
  };
  // ASSERT ends the whole test at the first row whose success or failure is wrong, so later rows
  // then go unchecked.
  for (const ParseCase& c : cases) {
    auto fields = ParseResponse(c.response, c.prefix);
    if (c.error.empty()) {
      ASSERT_TRUE(fields.has_value()) << c.label << ": " << fields.error().message();
      EXPECT_EQ(*fields, c.fields) << c.label;
    } else {
      ASSERT_FALSE(fields.has_value()) << c.label;
      EXPECT_EQ(fields.error().message(), c.error) << c.label;
    }
  }
}

}  // namespace
}  // namespace lomadata
