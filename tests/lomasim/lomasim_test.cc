// Drives the lomasim binary over loopback sockets and checks the bytes it
// sends against an independent reading of the protocol.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/platform.h"
#include "tests/common/lomasim.h"
#include "tests/lomasim/sim_client.h"

namespace linetally::lomasim::testing {
namespace {

using linetally::testing::Lomasim;
using std::chrono::milliseconds;

// Field types, one letter per position: t text, i integer, r real, d date,
// h time (hh:mm:ss).
const std::string kIq4General = "tttttttt" "iiiiiii" "t" "iiiiiii" "t" "iiiii" "t" "iiiiii";
// One letter per field: 11 for machine, 16 for product settings, 31 for current stats and 46 for
// last batch. Each answer must have exactly that many fields.
const std::string kCw3Machine = "ttdhiitttri";
const std::string kCw3ProductSettings = "ittitrrrrrtrtrri";
const std::string kCw3CurrentStats = "ihdrr" "iririririririririr" "r" "ir" "ii" "rrr";
const std::string kCw3LastBatch =
    "iittihdhd" "rrrrr" "t" "rrrrr" "irir" "iriririririririr" "ii" "rrr" "i";

// The IQ4 general layout of protocol 1.5: without positions 7, 8, 27, 29.
std::string iq4General15() {
  // Thirty-six letters less four gives 32, the field count of a protocol 1.5 general answer.
  std::string types;
  for (size_t i = 0; i < kIq4General.size(); ++i) {
    if (i != 7 && i != 8 && i != 27 && i != 29) types.push_back(kIq4General[i]);
  }
  return types;
}

// The check must agree with the device's own type rules. An unknown letter fails, and t accepts
// any text.
bool validFor(char type, const std::string& value) {
  static const std::regex k_integer("^[+-]?[0-9]+$");
  static const std::regex k_date("^[0-9]{2}/[0-9]{2}/[0-9]{4}$");
  static const std::regex k_time("^[0-9]{2}:[0-9]{2}:[0-9]{2}$");
  switch (type) {
    case 't':
      return true;
    // The regex checks the shape and from_chars checks the range. For example,
    // 99999999999999999999 has a valid shape but is out of range for int64_t. from_chars does not
    // accept a leading +, so that sign is skipped before parsing, and +12 is parsed as 12.
    case 'i': {
      int64_t parsed;
      const char* begin = value.data() + (value.starts_with('+') ? 1 : 0);
      auto [end, ec] = std::from_chars(begin, value.data() + value.size(), parsed);
      return std::regex_match(value, k_integer) && ec == std::errc() &&
             end == value.data() + value.size();
    }
    // The whole string must be consumed and the result finite, which rejects inf, nan and
    // overflow. An empty string also leaves end at the start and would pass the first test, hence
    // the separate empty check. strtod skips leading spaces, so those are rejected explicitly.
    case 'r': {
      char* end = nullptr;
      double parsed = std::strtod(value.c_str(), &end);
      return end == value.c_str() + value.size() && std::isfinite(parsed) && !value.empty() &&
             value.front() != ' ';
    }
    // Only the shape dd/dd/dddd is checked, so an impossible day or month still passes. The h type
    // is checked the same way.
    case 'd':
      return std::regex_match(value, k_date);
    case 'h':
      return std::regex_match(value, k_time);
  }
  return false;
}

// Every field present, non-empty and valid for its type.
void expectFieldsMatch(const std::vector<std::string>& fields, const std::string& types,
                       const std::string& what) {
  // A failed ASSERT returns only from this helper, so the caller keeps running after a count
  // mismatch.
  ASSERT_EQ(fields.size(), types.size()) << what;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Even t fields, which validFor accepts whatever they hold, must not be empty.
    EXPECT_FALSE(fields[i].empty()) << what << " field " << i;
    EXPECT_TRUE(validFor(types[i], fields[i]))
        << what << " field " << i << " (" << types[i] << "): " << fields[i];
  }
}

// std::stoll throws on text that does not start with a number.
int64_t toInteger(const std::string& text) { return std::stoll(text); }

// Reads one unsigned number from a JSON file, addressed by a JSON Pointer such as
// /devices/0/commands. It returns 0 after recording a failure if the file cannot be read or the
// value is missing or not unsigned.
uint64_t statsValue(const std::string& path, const char* pointer) {
  simdjson::padded_string json;
  if (simdjson::padded_string::load(path).get(json)) {
    ADD_FAILURE() << "cannot read " << path;
    return 0;
  }
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc = parser.iterate(json);
  uint64_t value = 0;
  if (doc.at_pointer(pointer).get_uint64().get(value)) ADD_FAILURE() << "no " << pointer;
  return value;
}

TEST(LomasimTest, Iq4AnswersGeneralAndContaminantsWithGrowingCounts) {
  Lomasim sim({"--type", "iq4"});
  ASSERT_TRUE(sim.ok());
  // The first output line announces the device type and the loopback address with the port
  // actually bound.
  EXPECT_EQ(sim.lines().at(0), "listening iq4 127.0.0.1:" + std::to_string(sim.port()));
  SimClient client(sim.port());
  ASSERT_TRUE(client.connected());

  // A command split over two writes, with an ACK in front.
  client.Send("\x06\x02" "1");
  // The pause makes it likely that the two writes arrive as separate reads, so the simulator must
  // join "1" and "0C" into one command.
  std::this_thread::sleep_for(milliseconds(50));
  client.Send("0C\x03");
  std::string first = client.ReadFrame();
  // No checksum byte is configured, so the frame must end at ETX.
  ASSERT_EQ(first.back(), '\x03') << first;
  std::vector<std::string> general = AnswerFields(Payload(first), "30C");
  expectFieldsMatch(general, kIq4General, "general");
  // Without --protocol-1.5 the version field reads 1.6.
  EXPECT_EQ(general[6], "1.6");

  // Two commands in one write give two answers in order.
  client.Send("\x06\x02" "105\x03\x06\x02" "10C\x03");
  std::vector<std::string> contaminants = AnswerFields(Payload(client.ReadFrame()), "305");
  ASSERT_FALSE(contaminants.empty());
  int64_t records = toInteger(contaminants[0]);
  // One count field, then five fields per record, of which the first two are a date and a time.
  // With records = 2 that makes 11 fields, with dates at 1 and 6 and times at 2 and 7.
  ASSERT_EQ(contaminants.size(), static_cast<size_t>(1 + 5 * records));
  for (int64_t r = 0; r < records; ++r) {
    EXPECT_TRUE(validFor('d', contaminants[1 + 5 * r])) << contaminants[1 + 5 * r];
    EXPECT_TRUE(validFor('h', contaminants[2 + 5 * r])) << contaminants[2 + 5 * r];
  }
  std::vector<std::string> later = AnswerFields(Payload(client.ReadFrame()), "30C");
  expectFieldsMatch(later, kIq4General, "second general");
  // accept_count + reject_count and the heartbeat move on with every answer.
  EXPECT_GT(toInteger(later[30]) + toInteger(later[31]), toInteger(general[30]) + toInteger(general[31]));
  EXPECT_GT(toInteger(later[28]), toInteger(general[28]));

  // A command the device does not know gets a single NAK.
  client.Send("\x06\x02XYZ\x03");
  // 0x15 is NAK, and waiting 100 ms shows that nothing follows it.
  EXPECT_EQ(client.ReadBytes(1), "\x15");
  EXPECT_TRUE(client.QuietFor(milliseconds(100)));
}

TEST(LomasimTest, TestPiecesRaiseTheRejectCount) {
  struct Case {
    const char* type;
    std::string command;  // the answer holding the reject count
    std::string prefix;
    size_t reject_field;
  };
  const Case cases[] = {
      {"iq4", "10C", "30C", 31},                     // reject_count
      {"cw3", "CurrentStats?", "currentstats=", 7},  // packs_rejected_total
  };
  for (const Case& c : cases) {
    Lomasim sim({"--type", c.type});
    ASSERT_TRUE(sim.ok());
    SimClient client(sim.port());
    ASSERT_TRUE(client.connected());
    auto rejects = [&] {
      client.Send("\x02" + c.command + "\x03");
      std::vector<std::string> fields = AnswerFields(Payload(client.ReadFrame()), c.prefix);
      // Returns -1 when the answer is too short to hold the count, which the ASSERT below turns
      // into a failure.
      return fields.size() > c.reject_field ? toInteger(fields[c.reject_field]) : -1;
    };
    int64_t before = rejects();
    ASSERT_GE(before, 0) << c.type;
    for (int i = 0; i < 3; ++i) {
      client.Send("\x02SIM:TESTPIECE\x03");
      // The simulator's own command is answered with the plain payload SIM:OK.
      EXPECT_EQ(Payload(client.ReadFrame()), "SIM:OK") << c.type;
    }
    // Three more at least: the device may reject a pack of its own meanwhile.
    int64_t after = rejects();
    EXPECT_GE(after, before + 3) << c.type;
    // The bound of six leaves room for a few rejects of the device's own between the two reads.
    EXPECT_LE(after, before + 6) << c.type;
  }
}

TEST(LomasimTest, Iq4Protocol15AnswersThirtyTwoFields) {
  // No --type is given, yet the 30C answer shows that the simulator serves an IQ4 device.
  Lomasim sim({"--protocol-1.5"});
  ASSERT_TRUE(sim.ok());
  SimClient client(sim.port());
  client.SendCommand("10C");
  std::vector<std::string> general = AnswerFields(Payload(client.ReadFrame()), "30C");
  expectFieldsMatch(general, iq4General15(), "general 1.5");
  EXPECT_EQ(general.at(6), "1.5");
}

TEST(LomasimTest, ManyFieldsAnswersThePrefixAndThatManySeparators) {
  Lomasim sim({"--type", "cw3", "--many-fields", "60000"});
  ASSERT_TRUE(sim.ok());
  SimClient client(sim.port());
  client.SendCommand("CurrentStats?");
  // The answer is the prefix followed by exactly 60000 separators and no values at all.
  EXPECT_EQ(Payload(client.ReadFrame()), "currentstats=" + std::string(60000, '\x1f'));
}

TEST(LomasimTest, Cw3AnswersCarryChecksumsAndBadCommandsGetNak) {
  // $DIR is the simulator's working directory, the same sim.dir() used to read the file back
  // below.
  Lomasim sim({"--type", "cw3", "--checksum", "--stats-file", "$DIR/stats.json"});
  ASSERT_TRUE(sim.ok());
  std::string stats = sim.dir() + "/stats.json";
  SimClient client(sim.port());
  struct Command {
    const char* command;
    const char* prefix;
    std::string types;  // empty: any number of real fields (pack weights)
  };
  const Command commands[] = {
      {"Machine?", "machine=", kCw3Machine},
      {"ProductSettings?", "productsettings=", kCw3ProductSettings},
      {"CurrentStats?", "currentstats=", kCw3CurrentStats},
      {"PackWeights?", "packweights=", ""},
      {"LastBatch?", "lastbatch=", kCw3LastBatch},
  };
  for (const Command& c : commands) {
    client.SendCommand(c.command, /*checksum=*/true);
    std::string frame = client.ReadFrame(/*checksum=*/true);
    std::string payload = Payload(frame);
    ASSERT_FALSE(payload.empty()) << c.command;
    // STX, payload, ETX and one checksum byte, computed over the payload alone.
    ASSERT_EQ(frame.size(), payload.size() + 3) << c.command;
    EXPECT_EQ(static_cast<uint8_t>(frame.back()), ProtocolChecksum(payload)) << c.command;
    std::vector<std::string> fields = AnswerFields(payload, c.prefix);
    if (c.types.empty()) {
      // Pack weights have no fixed count, so every field is checked as a real and at least one is
      // required.
      expectFieldsMatch(fields, std::string(fields.size(), 'r'), c.command);
      EXPECT_FALSE(fields.empty());
    } else {
      expectFieldsMatch(fields, c.types, c.command);
    }
  }

  // A wrong checksum byte, then none at all: each answered with NAK only.
  client.Send(std::string("\x02Machine?\x03\x0d", 11));
  EXPECT_EQ(client.ReadBytes(1), "\x15");
  // With no checksum byte at all, the simulator must stop waiting for it before it sends its NAK.
  client.Send(std::string("\x02Machine?\x03", 10));
  EXPECT_EQ(client.ReadBytes(1), "\x15");
  EXPECT_TRUE(client.QuietFor(milliseconds(100)));

  EXPECT_TRUE(sim.WaitForLog("command=Machine? checksum=missing"));

  ASSERT_EQ(sim.Stop(), 0);
  // Seven commands: five valid and two bad. Only the five were answered, and each bad one counts
  // once as a checksum error and once as a NAK. Stop returning 0 is required before the stats file
  // is read.
  EXPECT_EQ(statsValue(stats, "/devices/0/commands"), 7u);
  EXPECT_EQ(statsValue(stats, "/devices/0/answers"), 5u);
  EXPECT_EQ(statsValue(stats, "/devices/0/checksum_errors"), 2u);
  EXPECT_EQ(statsValue(stats, "/devices/0/naks"), 2u);
}

TEST(LomasimTest, Cw3FieldOrderVariantsAndEmptyAnswers) {
  {
    Lomasim sim({"--type", "cw3", "--value-first"});
    ASSERT_TRUE(sim.ok());
    SimClient client(sim.port());
    client.SendCommand("ProductSettings?");
    std::vector<std::string> settings =
        AnswerFields(Payload(client.ReadFrame()), "productsettings=");
    ASSERT_EQ(settings.size(), 16u);
    // Value first: high_reject before its flag, cost_per_kg before servo_enabled.
    EXPECT_TRUE(validFor('r', settings[10])) << settings[10];
    // Positions 10 to 13 show each value coming before its flag, reversing the pairs checked in
    // expectFieldsMatch's layout.
    EXPECT_EQ(settings[11], "true");
    EXPECT_TRUE(validFor('r', settings[12])) << settings[12];
    EXPECT_EQ(settings[13], "false");
    client.SendCommand("LastBatch?");
    std::vector<std::string> last = AnswerFields(Payload(client.ReadFrame()), "lastbatch=");
    ASSERT_EQ(last.size(), 46u);
    EXPECT_TRUE(validFor('r', last[14])) << last[14];
    EXPECT_EQ(last[15], "true");
  }
  {
    Lomasim sim({"--type", "cw3", "--last-batch-empty", "--pack-weights-empty"});
    ASSERT_TRUE(sim.ok());
    SimClient client(sim.port());
    client.SendCommand("LastBatch?");
    // A lone # and an uppercase EMPTY: the two empty forms that the poll test feeds the plugin.
    EXPECT_EQ(Payload(client.ReadFrame()), "lastbatch=#");
    client.SendCommand("PackWeights?");
    EXPECT_EQ(Payload(client.ReadFrame()), "packweights=EMPTY");
  }
}

TEST(LomasimTest, SplitAnswerArrivesInSeveralReads) {
  // Long pauses so that a busy test machine still sees separate pieces.
  Lomasim sim({"--split", "--split-pause", "150"});
  ASSERT_TRUE(sim.ok());
  SimClient client(sim.port());
  client.SendCommand("10C");
  int reads = 0;
  // reads counts the socket reads, so at least two proves that the frame was really split.
  std::string frame = client.ReadFrame(false, std::chrono::seconds(5), &reads);
  EXPECT_GE(reads, 2);
  expectFieldsMatch(AnswerFields(Payload(frame), "30C"), kIq4General, "split general");
  // The log line records the command, the checksum state, the previous ACK and that the answer was
  // split.
  EXPECT_TRUE(sim.WaitForLog("command=10C checksum=off prev_ack=none answer=split"));
}

TEST(LomasimTest, CloseMidAnswerSendsPartOfTheFrameThenCloses) {
  Lomasim sim({"--type", "cw3", "--close-mid-answer"});
  ASSERT_TRUE(sim.ok());
  SimClient client(sim.port());
  client.SendCommand("Machine?");
  std::string got = client.ReadFrame();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), '\x02');
  // ReadFrame returns what arrived before the close, and here that must stop short of ETX.
  EXPECT_EQ(got.find('\x03'), std::string::npos) << "the frame must be cut";
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST(LomasimTest, SilentModesAndSignalToggles) {
  const int user1 = linetally::platform::Signals().user1;
  const int user2 = linetally::platform::Signals().user2;
  // A negative value means the platform has no such signal.
  if (user1 < 0 || user2 < 0) GTEST_SKIP() << "this system has no user signals";
  Lomasim sim({"--silent"});
  ASSERT_TRUE(sim.ok());
  SimClient client(sim.port());
  client.SendCommand("10C");
  EXPECT_TRUE(client.QuietFor(milliseconds(300)));

  // SIGUSR1 ends the silence; the unanswered command stays unanswered.
  sim.Signal(user1);
  // Waiting for the log line ensures that the mode has changed before the next command is sent.
  ASSERT_TRUE(sim.WaitForLog("msg=\"silent mode\" on=false"));
  client.SendCommand("10C");
  // This answer is to the second 10C. Reading it under 30C shows that answers have resumed.
  AnswerFields(Payload(client.ReadFrame()), "30C");

  // SIGUSR2: answers carry another command's prefix, until the next SIGUSR2.
  sim.Signal(user2);
  ASSERT_TRUE(sim.WaitForLog("msg=\"wrong-prefix mode\" on=true"));
  client.SendCommand("10C");
  std::string wrong = Payload(client.ReadFrame());
  EXPECT_FALSE(wrong.starts_with("30C")) << wrong;
  // 305 is the prefix of the other IQ4 command.
  EXPECT_TRUE(wrong.starts_with("305")) << wrong;
  sim.Signal(user2);
  ASSERT_TRUE(sim.WaitForLog("msg=\"wrong-prefix mode\" on=false"));
  client.SendCommand("10C");
  EXPECT_TRUE(Payload(client.ReadFrame()).starts_with("30C"));

  // SIGUSR1 again: silent on a live connection.
  sim.Signal(user1);
  ASSERT_TRUE(sim.WaitForLog("msg=\"silent mode\" on=true"));
  client.SendCommand("10C");
  EXPECT_TRUE(client.QuietFor(milliseconds(300)));
}

TEST(LomasimTest, SilentAfterAnswersThatManyThenNothing) {
  Lomasim sim({"--silent-after", "2"});
  ASSERT_TRUE(sim.ok());
  {
    SimClient client(sim.port());
    client.SendCommand("10C");
    EXPECT_FALSE(Payload(client.ReadFrame()).empty());
  }
  // The count is per device, across connections.
  SimClient client(sim.port());
  client.SendCommand("105");
  EXPECT_FALSE(Payload(client.ReadFrame()).empty());
  client.SendCommand("10C");
  // The first connection's answer and the 105 answer use up the two allowed, so this third command
  // gets nothing.
  EXPECT_TRUE(client.QuietFor(milliseconds(300)));
}

TEST(LomasimTest, CountServesEveryDeviceOnItsOwnPort) {
  Lomasim sim({"--count", "3"}, 3);
  ASSERT_TRUE(sim.ok());
  std::vector<uint16_t> ports = sim.ports();
  std::sort(ports.begin(), ports.end());
  // After sorting, std::unique leaves the range unchanged only if no two ports are equal.
  EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end()) << "ports must differ";
  std::vector<std::string> ids;
  for (uint16_t port : sim.ports()) {
    SimClient client(port);
    client.SendCommand("10C");
    std::vector<std::string> general = AnswerFields(Payload(client.ReadFrame()), "30C");
    ASSERT_EQ(general.size(), 36u) << "port " << port;
    ids.push_back(general[1]);
  }
  // The ids follow the order of sim.ports(), not the sorted copy, and number the devices from 001.
  EXPECT_EQ(ids, (std::vector<std::string>{"IQ4-SIM-001", "IQ4-SIM-002", "IQ4-SIM-003"}));
}

TEST(LomasimTest, AckBytesAreCountedInTheStatsFile) {
  // Three connections, traced against the totals below: the first connection gives one ACK ok, one
  // missing ACK (the 105 answer) and one wrong byte (NAK). The second gives one missing ACK on
  // close, and the third one ACK ok. That is 5 commands, 2 ok, 2 missing and 1 wrong.
  Lomasim sim({"--expect-ack", "--stats-file", "$DIR/stats.json"});
  ASSERT_TRUE(sim.ok());
  {
    SimClient client(sim.port());
    client.SendCommand("10C");
    client.ReadFrame();
    client.Send("\x06");  // acknowledged
    client.SendCommand("105");
    client.ReadFrame();
    client.SendCommand("10C");  // the 105 answer was not acknowledged
    client.ReadFrame();
    client.Send("\x15");  // a wrong byte where the ACK is due
  }
  // Waiting for the close to be logged keeps the first connection's counts from racing the second
  // connection.
  ASSERT_TRUE(sim.WaitForLog("conn=1 reason=\"closed by client\""));
  {
    SimClient client(sim.port());
    client.SendCommand("105");
    client.ReadFrame();  // closes without the ACK
  }
  ASSERT_TRUE(sim.WaitForLog("conn=2 reason=\"closed by client\" last_ack=missing"));
  EXPECT_NE(sim.Log().find("prev_ack=ok"), std::string::npos);
  EXPECT_NE(sim.Log().find("level=WARN msg=\"answer not acknowledged\""), std::string::npos);
  {
    // Stopped right after the client's last ACK and close: the ACK counts.
    SimClient client(sim.port());
    client.SendCommand("10C");
    client.ReadFrame();
    client.Send("\x06");
  }

  ASSERT_EQ(sim.Stop(), 0);
  std::string stats = sim.dir() + "/stats.json";
  // The stats file records the port that the device actually listened on.
  EXPECT_EQ(statsValue(stats, "/devices/0/port"), sim.port());
  EXPECT_EQ(statsValue(stats, "/devices/0/connections"), 3u);
  EXPECT_EQ(statsValue(stats, "/devices/0/commands"), 5u);
  EXPECT_EQ(statsValue(stats, "/devices/0/ack_ok"), 2u);
  EXPECT_EQ(statsValue(stats, "/devices/0/ack_missing"), 2u);
  EXPECT_EQ(statsValue(stats, "/devices/0/ack_wrong"), 1u);
  EXPECT_EQ(statsValue(stats, "/totals/commands"), 5u);
}

}  // namespace
}  // namespace linetally::lomasim::testing
