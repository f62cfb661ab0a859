// Whole poll cycles over loopback against the scripted fake device.

#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "internal/base/time.h"
#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/connection.h"
#include "plugins/lomadata/framing.h"
#include "tests/lomadata/fake_device.h"
#include "tests/lomadata/golden.h"

namespace lomadata {
namespace {

using lomadata_test::FakeDevice;
using lomadata_test::Frame;
using lomadata_test::Payload;
using lomadata_test::Piece;
using lomadata_test::Reply;
using std::chrono::milliseconds;

// Settings shared by every poll test: a 5 s timeout and a single attempt with a 1 ms pause. The
// refused test shows that RetryCount counts attempts and is reported back as retry_count, which is
// why most expected errors below carry retry_count 1.
ConnectionConfig configFor(const std::string& address) {
  ConnectionConfig config;
  config.Address = address;
  config.Timeout = std::chrono::seconds(5);
  config.RetryCount = 1;
  config.RetryDelay = milliseconds(1);
  return config;
}

// The result's JSON with its timestamp replaced by "T", after checking that
// the timestamp is a whole-second UTC time of about now.
std::string jsonWithoutTimestamp(PollResult result) {
  std::optional<linetally::Time> when = linetally::ParseRFC3339(result.Timestamp);
  EXPECT_TRUE(when.has_value()) << result.Timestamp;
  // Twenty characters is exactly YYYY-MM-DDTHH:MM:SSZ. A fractional second or a numeric offset
  // would change the length, even though ParseRFC3339 could still accept it.
  EXPECT_EQ(result.Timestamp.size(), 20u) << result.Timestamp;
  EXPECT_EQ(result.Timestamp.back(), 'Z') << result.Timestamp;
  if (when) {
    // Allows up to a minute between the poll and this check, which covers a slow test machine
    // without accepting a stale or zeroed time.
    EXPECT_LE(std::abs(when->seconds - linetally::Time::Now().seconds), 60);
  }
  // Blanking the timestamp lets the expected JSON be written as fixed strings, since the real
  // value has just been checked above.
  result.Timestamp = "T";
  return ToJSON(result);
}

// The comparison is on the exact string, so the members must appear in the order ToJSON writes
// them. The data argument is spliced in unquoted and must already be JSON.
std::string successJSON(const std::string& device, const std::string& data) {
  return R"({"data":)" + data + R"(,"device_id":")" + device +
         R"(","timestamp":"T","protocol":"lomadata","success":true})";
}

// The error object is spliced in as raw JSON. The device is always dev-1, so every failing test
// below polls under that id.
std::string errorJSON(const std::string& error_object) {
  return R"({"error":)" + error_object +
         R"(,"device_id":"dev-1","timestamp":"T","protocol":"lomadata","success":false})";
}

// Values are quoted but not escaped. The result therefore only equals ToJSON's output for values
// free of quotes, backslashes, control characters and the <, > and & that ToJSON escapes. An empty
// vector gives [].
std::string stringArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + values[i] + "\"";
  }
  return out + "]";
}

// A CW3 device with every answer scripted from the golden answers.
void scriptCW3(FakeDevice* device, bool checksum) {
  // Every answer is framed with or without the trailing checksum byte according to the flag. Tests
  // pass the same flag that they give the FakeDevice constructor and config.Checksum.
  device->On("Machine?", Reply::Bytes(Frame(Payload("machine=", lomadata_test::kMachineFields),
                                            checksum)));
  device->On("ProductSettings?",
             Reply::Bytes(Frame(
                 Payload("productsettings=", lomadata_test::kProductSettingsFields), checksum)));
  device->On("CurrentStats?",
             Reply::Bytes(Frame(Payload("currentstats=", lomadata_test::kCurrentStatsFields),
                                checksum)));
  device->On("PackWeights?",
             Reply::Bytes(Frame(Payload("packweights=", {"101.5", "99.0", "100.2"}), checksum)));
  device->On("LastBatch?", Reply::Bytes(Frame(Payload("lastbatch=", lomadata_test::kLastBatchFields),
                                              checksum)));
}

// Commands 10C and 105 are answered under the prefixes 30C and 305. The 105 answer carries only
// two fields.
void scriptIQ4(FakeDevice* device) {
  device->On("10C", Reply::Bytes(Frame(Payload("30C", lomadata_test::kGeneralFields))));
  device->On("105", Reply::Bytes(Frame(Payload("305", {"12", "3"}))));
}

TEST(PollDeviceMulti, IQ4SuccessWithAck) {
  FakeDevice device;
  scriptIQ4(&device);
  ConnectionConfig config = configFor(device.address());
  config.SendACK = true;
  Connection conn = NewConnection(config);
  PollResult result = conn.PollDeviceMulti("dev-iq4", DefaultIQ4Commands());
  EXPECT_EQ(jsonWithoutTimestamp(result), successJSON("dev-iq4", lomadata_test::kIQ4DataJSON));
  // The poll leaves the connection closed behind it, even though it succeeded and ACKs were sent.
  EXPECT_FALSE(conn.connected());
  // One frame per command, each answer acknowledged with one ACK byte. The
  // last ACK may still be on its way when the poll returns.
  const std::string expected("\x02" "10C\x03\x06\x02" "105\x03\x06");
  // Waiting for an exact byte count returns as soon as the last ACK has arrived, and gives up
  // after five seconds if it never comes.
  device.WaitForReceived(expected.size(), std::chrono::seconds(5));
  EXPECT_EQ(device.received(), expected);
  // Both commands and both ACKs travel over one connection.
  EXPECT_EQ(device.connections(), 1);
}

TEST(PollDeviceMulti, CW3SuccessWithChecksums) {
  FakeDevice device(/*checksum=*/true);
  scriptCW3(&device, /*checksum=*/true);
  ConnectionConfig config = configFor(device.address());
  config.Checksum = true;
  Connection conn = NewConnection(config);
  PollResult result = conn.PollDeviceMulti("dev-cw3", DefaultCW3Commands());
  EXPECT_EQ(jsonWithoutTimestamp(result), successJSON("dev-cw3", lomadata_test::kCW3DataJSON));
  std::string expected_sent;
  for (const char* command :
       {"Machine?", "ProductSettings?", "CurrentStats?", "PackWeights?", "LastBatch?"}) {
    // Building the expected bytes with the same helper checks the command order and that every
    // frame carries a checksum. It does not check the frame layout itself.
    AppendCommandFrame(&expected_sent, command, true);
  }
  EXPECT_EQ(device.received(), expected_sent);
}

TEST(PollDeviceMulti, RefusedAfterEveryAttempt) {
  std::string address = lomadata_test::RefusingAddress();
  ConnectionConfig config = configFor(address);
  // Two attempts, so both the message text and retry_count must say 2.
  config.RetryCount = 2;
  PollResult result = NewConnection(config).PollDeviceMulti("dev-1", DefaultIQ4Commands());
  // The dial error names the exact address, so the address is spliced into the message instead of
  // being matched by a pattern.
  EXPECT_EQ(jsonWithoutTimestamp(result),
            errorJSON(R"({"type":"connection_refused","message":"failed to connect after 2 )"
                      R"(attempts: dial tcp )" +
                      address + R"(: connect: connection refused","retry_count":2})"));
}

TEST(PollDeviceMulti, SilentDeviceIsAProtocolError) {
  FakeDevice device;  // nothing scripted: never answers
  ConnectionConfig config = configFor(device.address());
  // The 200 ms timeout lets the first read give up quickly instead of after the default 5 s.
  config.Timeout = milliseconds(200);
  PollResult result = NewConnection(config).PollDeviceMulti("dev-1", DefaultIQ4Commands());
  ASSERT_TRUE(result.Error.has_value());
  EXPECT_FALSE(result.Success);
  EXPECT_FALSE(result.Data.has_value());
  EXPECT_EQ(result.Error->Type, "protocol_error");
  EXPECT_EQ(result.Error->RetryCount, 1);
  // The local port is chosen by the system, hence [0-9]+. The device address has its dots escaped
  // so that they match only literal dots.
  EXPECT_TRUE(std::regex_match(
      result.Error->Message,
      std::regex("failed to send general command: failed to read response: read tcp "
                 "127\\.0\\.0\\.1:[0-9]+->" +
                 std::regex_replace(device.address(), std::regex("\\."), "\\.") +
                 ": i/o timeout")))
      << result.Error->Message;
  // The first command timed out, so the second was never sent.
  EXPECT_EQ(device.received(), std::string("\x02" "10C\x03"));
}

TEST(PollDeviceMulti, AnswersArrivingInPiecesAreReassembled) {
  FakeDevice device(/*checksum=*/true);
  scriptCW3(&device, true);
  std::string machine = Frame(Payload("machine=", lomadata_test::kMachineFields), true);
  // Three pieces, the checksum byte alone at the end.
  device.On("Machine?", Reply{{Piece{machine.substr(0, 5)},
                               Piece{machine.substr(5, machine.size() - 6), milliseconds(30)},
                               Piece{machine.substr(machine.size() - 1), milliseconds(30)}},
                              false});
  // The 30 ms pauses make it likely that the pieces arrive in separate reads. For a frame of N
  // bytes they are [0,5), [5,N-1) and [N-1,N), so the reader must keep reading after ETX until the
  // checksum byte comes.
  ConnectionConfig config = configFor(device.address());
  config.Checksum = true;
  PollResult result = NewConnection(config).PollDeviceMulti("dev-cw3", DefaultCW3Commands());
  EXPECT_EQ(jsonWithoutTimestamp(result), successJSON("dev-cw3", lomadata_test::kCW3DataJSON));
}

TEST(PollDeviceMulti, ChecksumMismatch) {
  FakeDevice device(true);
  scriptCW3(&device, true);
  std::string payload = Payload("machine=", lomadata_test::kMachineFields);
  // Adding one always gives a different byte. At 0xff it wraps to 0x00 in the char.
  char wrong = static_cast<char>(calcChecksum(payload) + 1);
  device.On("Machine?", Reply::Bytes("\x02" + payload + "\x03" + std::string(1, wrong)));
  ConnectionConfig config = configFor(device.address());
  config.Checksum = true;
  PollResult result = NewConnection(config).PollDeviceMulti("dev-1", DefaultCW3Commands());
  // Both bytes are printed as two lowercase hex digits. Casting wrong to uint8_t keeps a char
  // above 0x7f from being printed sign-extended as ffffff.. by %02x.
  char expected[128];
  snprintf(expected, sizeof(expected),
           R"({"type":"parse_error","message":"machine checksum validation failed: checksum )"
           R"(mismatch: got 0x%02x, want 0x%02x","retry_count":1})",
           static_cast<uint8_t>(wrong), calcChecksum(payload));
  EXPECT_EQ(jsonWithoutTimestamp(result), errorJSON(expected));
}

TEST(PollDeviceMulti, TooFewFieldsCarriesRawData) {
  FakeDevice device;
  scriptIQ4(&device);
  // Thirty-one fields, one short of the 32 the parser requires. The received fields must come back
  // as raw_data.
  std::vector<std::string> fields(lomadata_test::kGeneralFields.begin(),
                                  lomadata_test::kGeneralFields.begin() + 31);
  device.On("10C", Reply::Bytes(Frame(Payload("30C", fields))));
  PollResult result =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultIQ4Commands());
  EXPECT_EQ(jsonWithoutTimestamp(result),
            errorJSON(R"({"type":"parse_error","message":"general: insufficient fields: got 31, )"
                      R"(need at least 32","retry_count":1,"raw_data":)" +
                      stringArray(fields) + "}"));
}

TEST(PollDeviceMulti, OldProtocolGeneralIsNormalised) {
  FakeDevice device;
  scriptIQ4(&device);
  // A protocol 1.5 answer lacks report_options, speed_mode, dwell_units and
  // trace_code; this one also ends one field short of the 32 it could hold.
  std::vector<std::string> fields;
  // These are the same four positions that iq4General15 in the lomasim test drops.
  for (size_t i = 0; i < lomadata_test::kGeneralFields.size(); ++i) {
    if (i != 7 && i != 8 && i != 27 && i != 29) fields.push_back(lomadata_test::kGeneralFields[i]);
  }
  // Positions 0 to 6 come before every removed position, so index 6 is still the same field, the
  // one lomasim reports as its protocol version.
  fields[6] = "1.5";
  fields.pop_back();
  ASSERT_EQ(fields.size(), 31u);
  device.On("10C", Reply::Bytes(Frame(Payload("30C", fields))));
  PollResult result =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultIQ4Commands());
  ASSERT_TRUE(result.Success) << ToJSON(result);
  const FieldMap& general = result.Data->at("general");
  // Thirty-one fields in, 36 out: the four that protocol 1.5 lacks and the last field that was cut
  // all come back as empty strings.
  EXPECT_EQ(general.size(), 36u);
  for (const char* missing : {"report_options", "speed_mode", "dwell_units", "trace_code",
                              "current_resultant"}) {
    EXPECT_EQ(general.at(missing), "") << missing;
  }
  // With 7 and 8 removed, original position 9 travels at wire position 7. Likewise 28 travels at
  // 25, 30 at 26 and 34 at 30. These checks therefore show that each value is mapped back to its
  // full-layout name.
  EXPECT_EQ(general.at("pec_enabled"), "9");
  EXPECT_EQ(general.at("heartbeat"), "28");
  EXPECT_EQ(general.at("accept_count"), "30");
  EXPECT_EQ(general.at("avg_resultant_good"), "34");
}

TEST(PollDeviceMulti, ValidationFailure) {
  FakeDevice device;
  scriptCW3(&device, false);
  std::vector<std::string> fields = lomadata_test::kMachineFields;
  // Dots where the date check wants another form make field 2 fail. The whole poll then fails,
  // carrying the fields as raw_data.
  fields[2] = "2024.01.31";
  device.On("Machine?", Reply::Bytes(Frame(Payload("machine=", fields))));
  PollResult result =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultCW3Commands());
  EXPECT_EQ(jsonWithoutTimestamp(result),
            errorJSON(R"({"type":"parse_error","message":"machine validation failed: field 2 )"
                      R"((date): expected date, got \"2024.01.31\"","retry_count":1,"raw_data":)" +
                      stringArray(fields) + "}"));
}

TEST(PollDeviceMulti, EmptyValuesSkipTheTypeCheck) {
  FakeDevice device;
  scriptCW3(&device, false);
  std::vector<std::string> fields = lomadata_test::kMachineFields;
  fields[4] = "";  // lane, an integer
  device.On("Machine?", Reply::Bytes(Frame(Payload("machine=", fields))));
  PollResult result =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultCW3Commands());
  ASSERT_TRUE(result.Success) << ToJSON(result);
  // The empty value is kept as it is instead of being dropped or replaced.
  EXPECT_EQ(result.Data->at("machine").at("lane"), "");
}

TEST(PollDeviceMulti, NoDataMarkersAndEmptyWord) {
  FakeDevice device;
  scriptCW3(&device, false);
  // A lone # means the section has no data, and the whole section is left out of the result.
  device.On("LastBatch?", Reply::Bytes(Frame("lastbatch=#")));
  // The mixed case shows that the empty word is matched without regard to case. Unlike #, it keeps
  // the section, with no fields.
  device.On("PackWeights?", Reply::Bytes(Frame("packweights=eMpTy")));
  PollResult result =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultCW3Commands());
  ASSERT_TRUE(result.Success) << ToJSON(result);
  EXPECT_EQ(result.Data->count("last_batch"), 0u);
  // Four of the five CW3 sections: only last_batch is missing.
  EXPECT_EQ(result.Data->size(), 4u);
  EXPECT_TRUE(result.Data->at("pack_weights").empty());
  // An empty section is written as {} instead of being omitted.
  EXPECT_NE(ToJSON(result).find(R"("pack_weights":{})"), std::string::npos);
}

TEST(PollDeviceMulti, FortyFieldGeneralKeepsExtraFieldsByPosition) {
  FakeDevice device;
  scriptIQ4(&device);
  std::vector<std::string> fields = lomadata_test::kGeneralFields;
  for (const char* extra : {"e36", "e37", "e38", "e39"}) fields.push_back(extra);
  device.On("10C", Reply::Bytes(Frame(Payload("30C", fields))));
  PollResult result =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultIQ4Commands());
  ASSERT_TRUE(result.Success) << ToJSON(result);
  const FieldMap& general = result.Data->at("general");
  EXPECT_EQ(general.size(), 40u);
  // Fields past the 36 named ones are keyed by their position as a decimal string, while the named
  // fields keep their names.
  EXPECT_EQ(general.at("36"), "e36");
  EXPECT_EQ(general.at("39"), "e39");
  EXPECT_EQ(general.at("current_resultant"), "35");
}

TEST(PollDeviceMulti, PrefixOnlyAnswers) {
  FakeDevice device;
  scriptCW3(&device, false);
  device.On("Machine?", Reply::Bytes(Frame("machine=")));
  PollResult cw3 =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultCW3Commands());
  // With zero fields the error has no raw_data member, unlike the 31-field case.
  EXPECT_EQ(jsonWithoutTimestamp(cw3),
            errorJSON(R"({"type":"parse_error","message":"machine: insufficient fields: got 0, )"
                      R"(need at least 10","retry_count":1})"));

  // The same fake device is rescripted for IQ4 and serves a second connection. Its CW3 answers
  // stay scripted but are not asked for.
  scriptIQ4(&device);
  // A prefix with no fields is fine for contaminants, unlike machine, and gives an empty section.
  device.On("105", Reply::Bytes(Frame("305")));
  PollResult iq4 =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultIQ4Commands());
  ASSERT_TRUE(iq4.Success) << ToJSON(iq4);
  EXPECT_TRUE(iq4.Data->at("contaminants").empty());
}

TEST(PollDeviceMulti, SecondCommandFailingDropsTheFirst) {
  FakeDevice device;
  scriptIQ4(&device);
  // 0x1f is the field separator, so the answer has the prefix 999 and one field, 1.
  device.On("105", Reply::Bytes(Frame("999\x1f" "1")));
  PollResult result =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultIQ4Commands());
  // The first command's answer had parsed, yet the result has no data member: one failing command
  // fails the whole poll.
  EXPECT_EQ(jsonWithoutTimestamp(result),
            errorJSON(R"({"type":"parse_error","message":"failed to parse contaminants )"
                      R"(response: unexpected response prefix: got \"999\", want \"305\"",)"
                      R"("retry_count":1})"));
}

TEST(PollDeviceMulti, DeviceClosingMidAnswer) {
  FakeDevice device;
  scriptIQ4(&device);
  // Only STX, the prefix and one field arrive before the device closes, so the error is a
  // parse_error and not a connection error.
  device.On("10C", Reply{{Piece{"\x02" "30Cv0\x1f"}}, /*close_after=*/true});
  PollResult result =
      NewConnection(configFor(device.address())).PollDeviceMulti("dev-1", DefaultIQ4Commands());
  EXPECT_EQ(jsonWithoutTimestamp(result),
            errorJSON(R"({"type":"parse_error","message":"failed to parse general response: )"
                      R"(invalid response: missing STX/ETX markers","retry_count":1})"));
}

TEST(PollDeviceMulti, EmptyCommandList) {
  FakeDevice device;
  Connection conn = NewConnection(configFor(device.address()));
  PollResult result = conn.PollDeviceMulti("dev-1", {});
  // No commands still counts as success, with an empty data object.
  EXPECT_EQ(jsonWithoutTimestamp(result), successJSON("dev-1", "{}"));
  EXPECT_FALSE(conn.connected());
}

TEST(PollResultJSON, EscapingAndOmittedMembers) {
  PollResult result;
  result.DeviceID = "a<b>&\"c\"";
  result.Timestamp = "2026-01-27T14:30:45Z";
  result.Protocol = "lomadata";
  // The empty fourth member leaves no trace in the JSON, while retry_count and the \n in the
  // message do appear.
  result.Error = PollError{"parse_error", "got \"x\"\n", 3, {}};
  EXPECT_EQ(ToJSON(result),
            R"({"error":{"type":"parse_error","message":"got \"x\"\n","retry_count":3},)"
            R"("device_id":"a\u003cb\u003e\u0026\"c\"","timestamp":"2026-01-27T14:30:45Z",)"
            R"("protocol":"lomadata","success":false})");

  PollResult success;
  // Sections and fields are written sorted by key, whatever the order in which they were given.
  // Empty strings are written out, not omitted.
  success.Data = PollData{{"b", {{"z", "1"}, {"a", "2"}}}, {"a", {}}};
  success.Success = true;
  EXPECT_EQ(ToJSON(success),
            R"({"data":{"a":{},"b":{"a":"2","z":"1"}},"device_id":"","timestamp":"",)"
            R"("protocol":"","success":true})");
}

}  // namespace
}  // namespace lomadata
