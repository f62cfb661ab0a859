/*
 * Checks the field layer: type names, per-type value validation, the default IQ4 and CW3 command
 * lists against the tables in golden.h, and the normalizers that pad or reorder field lists. Table
 * tests push each row through one expectation and print the type and value on failure. Normalizer
 * tests feed numbered placeholders, so each output slot shows which input landed there.
 */
#include <gtest/gtest.h>

#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/fields.h"
#include "tests/lomadata/golden.h"

namespace lomadata {
namespace {

// Values outside the five known ones, negative ones included, print as FieldType(n) instead of
// failing.
TEST(FieldTypeName, NamesAndUnknownValues) {
  EXPECT_EQ(fieldTypeName(FieldTypeText), "text");
  EXPECT_EQ(fieldTypeName(FieldTypeInteger), "integer");
  EXPECT_EQ(fieldTypeName(FieldTypeReal), "real");
  EXPECT_EQ(fieldTypeName(FieldTypeDate), "date");
  EXPECT_EQ(fieldTypeName(FieldTypeTime), "time");
  EXPECT_EQ(fieldTypeName(static_cast<FieldType>(7)), "FieldType(7)");
  EXPECT_EQ(fieldTypeName(static_cast<FieldType>(-1)), "FieldType(-1)");
}

struct TypeCase {
  FieldType type;
  const char* value;
  bool valid;
};

// Integers are an optional sign and decimal digits within the 64-bit signed range. Reals take
// decimal, hexadecimal with a p exponent, and case-insensitive inf, infinity and nan; they reject
// overflow but accept underflow to zero, so 0.001e311 (1e308) fits and 1000e306 (1e309) does not.
// Dates are checked by shape only, dd/mm/yyyy or yyyy-mm-dd, so 99/99/0000 passes, and times need
// hh:mm:ss with two digits each. No type allows surrounding spaces or a trailing newline, and an
// unknown type accepts anything.
TEST(ValidateFieldType, Table) {
  const TypeCase cases[] = {
      {FieldTypeText, "anything at all \x01", true},
      {FieldTypeInteger, "+5", true},
      {FieldTypeInteger, "-12", true},
      {FieldTypeInteger, "0", true},
      {FieldTypeInteger, "9223372036854775807", true},
      {FieldTypeInteger, "-9223372036854775808", true},
      {FieldTypeInteger, "9223372036854775808", false},
      {FieldTypeInteger, "-9223372036854775809", false},
      {FieldTypeInteger, " 5", false},
      {FieldTypeInteger, "5 ", false},
      {FieldTypeInteger, "5.0", false},
      {FieldTypeInteger, "1_000", false},
      {FieldTypeInteger, "+", false},
      {FieldTypeInteger, "-", false},
      {FieldTypeInteger, "+-5", false},
      {FieldTypeInteger, "0x10", false},
      {FieldTypeReal, "1e3", true},
      {FieldTypeReal, "-0.5", true},
      {FieldTypeReal, "+.5", true},
      {FieldTypeReal, "5.", true},
      {FieldTypeReal, "42", true},
      {FieldTypeReal, "1E-3", true},
      {FieldTypeReal, "NaN", true},
      {FieldTypeReal, "Inf", true},
      {FieldTypeReal, "-infinity", true},
      {FieldTypeReal, "INFINITY", true},
      {FieldTypeReal, "0x1p-2", true},
      {FieldTypeReal, "0X1.8P3", true},
      {FieldTypeReal, "1e-400", true},  // underflow rounds to zero: in range
      {FieldTypeReal, "1e400", false},
      {FieldTypeReal, "-1e400", false},
      {FieldTypeReal, "0x1p2000", false},
      {FieldTypeReal, "-1e-400", true},
      {FieldTypeReal, "0x1p-2000", true},
      {FieldTypeReal, "0.0000001e-330", true},
      {FieldTypeReal, "0e999999999999", true},
      {FieldTypeReal, "0.001e311", true},
      {FieldTypeReal, "1000e306", false},
      {FieldTypeReal, "00012e99999999999999", false},
      {FieldTypeReal, "1,5", false},
      {FieldTypeReal, " 1.5", false},
      {FieldTypeReal, "1.5 ", false},
      {FieldTypeReal, "0x1.8", false},  // hexadecimal needs its p exponent
      {FieldTypeReal, "1e", false},
      {FieldTypeReal, ".", false},
      {FieldTypeReal, "infin", false},
      {FieldTypeReal, "nan(1)", false},
      {FieldTypeReal, "1.5\n", false},
      {FieldTypeDate, "31/01/2024", true},
      {FieldTypeDate, "2024-01-31", true},
      {FieldTypeDate, "99/99/0000", true},
      {FieldTypeDate, "2024/01/31", false},
      {FieldTypeDate, "1/1/2024", false},
      {FieldTypeDate, "2024-01-31\n", false},
      {FieldTypeDate, "31-01-2024", false},
      {FieldTypeDate, "31/01/2024 ", false},
      {FieldTypeTime, "07:05:00", true},
      {FieldTypeTime, "7:05:00", false},
      {FieldTypeTime, "07:05", false},
      {FieldTypeTime, "07:05:00\n", false},
      {FieldTypeTime, "07.05.00", false},
      {static_cast<FieldType>(9), "whatever", true},
  };
  for (const TypeCase& c : cases) {
    EXPECT_EQ(validateFieldType(c.value, c.type), c.valid)
        << fieldTypeName(c.type) << " \"" << c.value << "\"";
  }
}

// The built-in tables, position by position, against the protocol's field
// lists.
void expectTable(const CommandConfig& command,
                 const std::vector<lomadata_test::NamedField>& expected) {
  // ASSERT inside a void helper returns from the helper only, so a null table stops here before it
  // is dereferenced while the calling test goes on.
  ASSERT_NE(command.FieldSpecs, nullptr) << command.Name;
  const std::vector<FieldSpec>& specs = *command.FieldSpecs;
  // Equal sizes keep expected[i] in range in the loop below.
  ASSERT_EQ(specs.size(), expected.size()) << command.Name;
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].Name, expected[i].name) << command.Name << " field " << i;
    EXPECT_EQ(fieldTypeName(specs[i].Type), expected[i].type) << command.Name << " field " << i;
  }
}

TEST(DefaultCommands, IQ4Set) {
  std::vector<CommandConfig> iq4 = DefaultIQ4Commands();
  // Only general has a field table and a normalizer. contaminants has neither, and no minimum
  // field count.
  ASSERT_EQ(iq4.size(), 2u);
  EXPECT_EQ(iq4[0].Name, "general");
  EXPECT_EQ(iq4[0].Command, "10C");
  EXPECT_EQ(iq4[0].ResponsePrefix, "30C");
  EXPECT_EQ(iq4[0].MinFields, 32);
  EXPECT_EQ(iq4[0].EmptyMarker, "");
  EXPECT_EQ(iq4[0].NormalizeFields, &normalizeGeneralFields);
  expectTable(iq4[0], lomadata_test::kGeneralTable);

  EXPECT_EQ(iq4[1].Name, "contaminants");
  EXPECT_EQ(iq4[1].Command, "105");
  EXPECT_EQ(iq4[1].ResponsePrefix, "305");
  EXPECT_EQ(iq4[1].FieldSpecs, nullptr);
  EXPECT_EQ(iq4[1].MinFields, 0);
  EXPECT_EQ(iq4[1].NormalizeFields, nullptr);
}

TEST(DefaultCommands, CW3Set) {
  std::vector<CommandConfig> cw3 = DefaultCW3Commands();
  // Expected values are written as one row per command, in list order. pack_weights has no table
  // and no minimum, and only last_batch has a non-empty marker, "#".
  ASSERT_EQ(cw3.size(), 5u);
  struct Row {
    const char* name;
    const char* command;
    const char* prefix;
    int min_fields;
    const char* empty_marker;
    NormalizeFunc normalize;
  };
  const Row rows[] = {
      {"machine", "Machine?", "machine=", 10, "", nullptr},
      {"product_settings", "ProductSettings?", "productsettings=", 16, "",
       &normalizeCW3ProductSettings},
      {"current_stats", "CurrentStats?", "currentstats=", 28, "", nullptr},
      {"pack_weights", "PackWeights?", "packweights=", 0, "", nullptr},
      {"last_batch", "LastBatch?", "lastbatch=", 42, "#", &normalizeCW3LastBatch},
  };
  // Indexing up to 5 is in range only because of the size ASSERT_EQ above.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(cw3[i].Name, rows[i].name);
    EXPECT_EQ(cw3[i].Command, rows[i].command);
    EXPECT_EQ(cw3[i].ResponsePrefix, rows[i].prefix);
    EXPECT_EQ(cw3[i].MinFields, rows[i].min_fields);
    EXPECT_EQ(cw3[i].EmptyMarker, rows[i].empty_marker);
    EXPECT_EQ(cw3[i].NormalizeFields, rows[i].normalize);
  }
  expectTable(cw3[0], lomadata_test::kMachineTable);
  expectTable(cw3[1], lomadata_test::kProductSettingsTable);
  expectTable(cw3[2], lomadata_test::kCurrentStatsTable);
  EXPECT_EQ(cw3[3].FieldSpecs, nullptr);
  expectTable(cw3[4], lomadata_test::kLastBatchTable);
}

// Editing one returned list leaves the defaults of the next call intact. FieldSpecs compares equal
// as a pointer, so the tables themselves are shared, not copied.
TEST(DefaultCommands, EachCallIsAFreshListSharingTheTables) {
  std::vector<CommandConfig> first = DefaultCW3Commands();
  first[0].Command = "Changed?";
  first[0].MinFields = 1;
  std::vector<CommandConfig> second = DefaultCW3Commands();
  EXPECT_EQ(second[0].Command, "Machine?");
  EXPECT_EQ(second[0].MinFields, 10);
  EXPECT_EQ(first[0].FieldSpecs, second[0].FieldSpecs);
}

// Placeholders f0, f1, ... mean that a moved value names the input slot it came from.
std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> fields;
  for (size_t i = 0; i < n; ++i) fields.push_back("f" + std::to_string(i));
  return fields;
}

// Protocol version 1.5 with 32 fields gains empty fields at 7, 8, 27 and 29. Each insertion shifts
// the later inputs: f7 moves two places to 9, f25 three places to 28, f26 four places to 30, and
// f31 ends at 35.
TEST(NormalizeGeneralFields, OldProtocolGetsFourEmptyFields) {
  std::vector<std::string> input = numbered(32);
  input[6] = "1.5";
  std::vector<std::string> out = normalizeGeneralFields(input);
  ASSERT_EQ(out.size(), 36u);
  for (size_t empty : {7u, 8u, 27u, 29u}) EXPECT_EQ(out[empty], "") << empty;
  EXPECT_EQ(out[6], "1.5");
  EXPECT_EQ(out[9], "f7");
  EXPECT_EQ(out[26], "f24");
  EXPECT_EQ(out[28], "f25");
  EXPECT_EQ(out[30], "f26");
  EXPECT_EQ(out[35], "f31");
}

// With only 10 fields and nan in slot 6, the same insertions at 7 and 8 happen, and the list is
// then padded with empty strings to 36.
TEST(NormalizeGeneralFields, ShortAnswerIsPaddedAndNanProceeds) {
  std::vector<std::string> input = numbered(10);
  input[6] = "nan";
  std::vector<std::string> out = normalizeGeneralFields(input);
  ASSERT_EQ(out.size(), 36u);
  EXPECT_EQ(out[9], "f7");
  EXPECT_EQ(out[10], "f8");
  EXPECT_EQ(out[11], "f9");
  EXPECT_EQ(out[12], "");
  EXPECT_EQ(out[35], "");
}

// Each input is returned as is: version 1.6, a non-numeric version, a list already at 36 fields, a
// list too short to have slot 6, and version 2.
TEST(NormalizeGeneralFields, UnchangedCases) {
  std::vector<std::string> v16 = numbered(32);
  v16[6] = "1.6";
  std::vector<std::string> text = numbered(32);
  text[6] = "abc";
  std::vector<std::string> full = numbered(36);
  full[6] = "1.0";
  std::vector<std::string> six = numbered(6);
  std::vector<std::string> newer = numbered(32);
  newer[6] = "2";
  for (const auto& input : {v16, text, full, six, newer}) {
    EXPECT_EQ(normalizeGeneralFields(input), input) << input.size() << " " << input[5];
  }
}

// Pairs 10/11 and 12/13 are swapped when slot 10 holds no flag word. A flag word in slot 10
// ("false") leaves the whole list unchanged, 12/13 included, and so does a 13-field list that
// lacks slot 13.
TEST(NormalizeCW3ProductSettings, SwapsPairsUnlessFlagFirst) {
  std::vector<std::string> input = numbered(16);
  input[10] = "True";  // not a flag word: the comparison is case-sensitive
  std::vector<std::string> out = normalizeCW3ProductSettings(input);
  EXPECT_EQ(out[10], "f11");
  EXPECT_EQ(out[11], "True");
  EXPECT_EQ(out[12], "f13");
  EXPECT_EQ(out[13], "f12");
  EXPECT_EQ(out[9], "f9");
  EXPECT_EQ(out[14], "f14");

  std::vector<std::string> flag_first = numbered(16);
  flag_first[10] = "false";
  EXPECT_EQ(normalizeCW3ProductSettings(flag_first), flag_first);
  std::vector<std::string> short_list = numbered(13);
  EXPECT_EQ(normalizeCW3ProductSettings(short_list), short_list);
}

// Slots 14 and 15 swap when 14 holds the value rather than the flag. A flag in 14, or a list
// without slot 15, is returned as is.
TEST(NormalizeCW3LastBatch, SwapsFourteenAndFifteen) {
  std::vector<std::string> input = numbered(46);
  input[14] = "12.5";
  input[15] = "true";
  std::vector<std::string> out = normalizeCW3LastBatch(input);
  EXPECT_EQ(out[14], "true");
  EXPECT_EQ(out[15], "12.5");
  EXPECT_EQ(out[13], "f13");
  EXPECT_EQ(out[16], "f16");

  std::vector<std::string> flag_first = numbered(46);
  flag_first[14] = "true";
  EXPECT_EQ(normalizeCW3LastBatch(flag_first), flag_first);
  std::vector<std::string> short_list = numbered(15);
  EXPECT_EQ(normalizeCW3LastBatch(short_list), short_list);
}

}  // namespace
}  // namespace lomadata
