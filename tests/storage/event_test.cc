#include "internal/storage/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/scan.h"
#include "internal/storage/event_decoder.h"
#include "internal/storage/event_line.h"

namespace linetally::storage {
namespace {

Time at(int64_t seconds, int32_t nanos = 0, int32_t offset = 0) {
  return Time{seconds, nanos, offset};
}

// 2026-06-24T18:57:20Z
constexpr int64_t kT = 1782327440;

std::string lineOf(const Event& e) {
  std::string out;
  AppendEventJSON(&out, e);
  return out;
}

TEST(EventEncodingTest, LinesMatchTheFileFormatByteForByte) {
  Event general;
  general.ID = 7;
  general.Timestamp = at(kT, 123456789);
  general.DeviceIP = "192.168.1.50";
  general.Command = "general";
  general.Success = true;
  general.Data = {{"reject_count", "3"}, {"accept_count", "120"}, {"Zeta", "z"}};

  Event error_event;
  error_event.ID = 8;
  error_event.Timestamp = at(kT, 120000000);
  error_event.DeviceIP = "192.168.1.50";
  error_event.Command = "error";
  error_event.Error = "[connection_refused] failed to connect after 2 attempts: connection refused";

  Event no_fields;
  no_fields.ID = 9;
  no_fields.Timestamp = at(kT);
  no_fields.DeviceIP = "10.0.0.1";
  no_fields.Command = "pack_weights";
  no_fields.Success = true;

  Event escaped;
  escaped.ID = 10;
  escaped.Timestamp = at(kT, 5);
  escaped.Command = "a<b>&c";
  escaped.Success = true;
  escaped.Data = {{"sep", "x\u2028y\u2029z"}, {"bad", std::string("ok\xff\xfe!")},
                  {"ctl", "q\"b\\n\n\t\x01"}};

  const struct {
    const Event* event;
    const char* want;
  } cases[] = {
      {&general,
       R"({"id":7,"timestamp":"2026-06-24T18:57:20.123456789Z","device_ip":"192.168.1.50","command":"general","success":true,"data":{"Zeta":"z","accept_count":"120","reject_count":"3"}})"},
      {&error_event,
       R"({"id":8,"timestamp":"2026-06-24T18:57:20.12Z","device_ip":"192.168.1.50","command":"error","success":false,"error":"[connection_refused] failed to connect after 2 attempts: connection refused"})"},
      {&no_fields,
       R"({"id":9,"timestamp":"2026-06-24T18:57:20Z","device_ip":"10.0.0.1","command":"pack_weights","success":true})"},
      {&escaped,
       R"({"id":10,"timestamp":"2026-06-24T18:57:20.000000005Z","device_ip":"","command":"a\u003cb\u003e\u0026c","success":true,"data":{"bad":"ok\ufffd\ufffd!","ctl":"q\"b\\n\n\t\u0001","sep":"x\u2028y\u2029z"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineOf(*c.event), c.want);
}

TEST(EventEncodingTest, IdOverrideAndDataColumn) {
  Event e;
  e.ID = 99;
  e.Timestamp = at(kT);
  e.Command = "machine";
  e.Success = true;
  e.Data = {{"b", "2"}, {"a", "<1>"}};
  std::string line;
  AppendEventJSON(&line, e, 5);
  EXPECT_EQ(line.substr(0, 8), R"({"id":5,)");

  std::string data;
  AppendEventDataJSON(&data, e.Data);
  EXPECT_EQ(data, R"({"a":"\u003c1\u003e","b":"2"})");
}

TEST(EventEncodingTest, IndentedFormForTheJsonDownload) {
  Event e;
  e.ID = 1;
  e.Timestamp = at(kT, 0, 7200);
  e.DeviceIP = "192.168.1.50";
  e.Command = "general";
  e.Success = true;
  e.Data = {{"a", "1"}, {"n", DataValue::FromJson(R"({"y":[1,2],"x":{}})")}};
  std::string out;
  JsonWriter writer(&out, JsonWriter::Style::kIndented);
  WriteEvent(writer, e);
  EXPECT_EQ(out,
            "{\n"
            "  \"id\": 1,\n"
            "  \"timestamp\": \"2026-06-24T20:57:20+02:00\",\n"
            "  \"device_ip\": \"192.168.1.50\",\n"
            "  \"command\": \"general\",\n"
            "  \"success\": true,\n"
            "  \"data\": {\n"
            "    \"a\": \"1\",\n"
            "    \"n\": {\n"
            "      \"y\": [\n"
            "        1,\n"
            "        2\n"
            "      ],\n"
            "      \"x\": {}\n"
            "    }\n"
            "  }\n"
            "}");
}

// Lines that decode and are written back unchanged.
TEST(EventDecodingTest, RoundTripsKeepTheBytes) {
  const char* lines[] = {
      R"({"id":1,"timestamp":"2026-06-24T20:57:20.5+02:00","device_ip":"192.168.1.50","command":"general","success":true,"data":{"a":"1"}})",
      R"({"id":2,"timestamp":"2026-06-24T18:57:20Z","device_ip":"192.168.1.50","command":"error","success":false,"error":"[timeout] read tcp: i/o timeout"})",
      R"({"id":3,"timestamp":"2026-06-24T13:57:20-05:30","device_ip":"","command":"x","success":true,"data":{"big":123456789012345678901234567890,"f":-1.5e3,"flag":true,"list":["a",null,{"a":1,"b":"c"}],"none":null,"s":"\u003c\u2028"}})",
      R"({"id":-4,"timestamp":"2026-06-24T18:57:20.000000001Z","device_ip":"\u003c\u0026","command":"\"q\"","success":true})",
  };
  for (const char* line : lines) {
    const std::optional<Event> e = DecodeEvent(line);
    ASSERT_TRUE(e.has_value()) << line;
    EXPECT_EQ(lineOf(*e), line);
  }
}

TEST(EventDecodingTest, ReadingRules) {
  struct Case {
    const char* line;
    bool ok;
    int64_t id = 0;
    const char* command = "";
    const char* data = "";  // the data map as compact JSON, "" when empty
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {R"({"id":1)", false},
      {R"({"id":"1"})", false},
      {R"({"id":1.5})", false},
      {R"({"id":1e2})", false},
      {R"({"id":9223372036854775808})", false},
      {R"({"success":"true"})", false},
      {R"({"timestamp":"yesterday"})", false},
      {R"({"timestamp":1782327440})", false},
      {R"({"data":["a"]})", false},
      {R"({"data":{"a":}})", false},
      {R"({"command":null,"error":5})", false},
      {R"({"id":1} {"id":2})", false},
      {R"({"id":1,"x":[1,}})", false},
      {R"([1])", false},
      {R"("text")", false},
      // Names match exactly or else without regard to case; the last wins.
      {R"({"ID":3,"Command":"general","DATA":{"k":"v"}})", true, 3, "general", R"({"k":"v"})"},
      {R"({"id":1,"ID":2,"iD":4})", true, 4},
      {"{\"\xC5\xBFuccess\":true,\"id\":5}", true, 5},
      // Unknown members are ignored; null leaves the zero value.
      {R"({"id":6,"extra":{"deep":[1,2,{"x":null}]},"command":"c"})", true, 6, "c"},
      {R"({"id":7,"id":null,"command":null,"data":null,"success":null,"timestamp":null})", true, 7},
      {R"({"data":{"a":"1"},"data":null})", true, 0, "", ""},
      {R"({"data":{"a":"1"},"data":{"b":"2","a":"3"}})", true, 0, "", R"({"a":"3","b":"2"})"},
      {"null", true},
      {" \t{\"id\":8}\t ", true, 8},
      {R"({})", true},
      // Invalid UTF-8 inside a string becomes U+FFFD.
      {"{\"id\":9,\"command\":\"a\xff\"}", true, 9, "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const std::optional<Event> e = DecodeEvent(c.line);
    ASSERT_EQ(e.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(e->ID, c.id) << c.line;
    EXPECT_EQ(e->Command, c.command) << c.line;
    std::string data;
    if (!e->Data.empty()) AppendEventDataJSON(&data, e->Data);
    EXPECT_EQ(data, c.data) << c.line;
  }
}

// Nesting is bounded: a line of a million brackets is skipped, not a crash.
TEST(EventDecodingTest, DeepNesting) {
  auto nested = [](size_t depth) {
    return R"({"id":1,"data":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  EXPECT_TRUE(DecodeEvent(nested(100)).has_value());
  EXPECT_FALSE(DecodeEvent(nested(1000)).has_value());
  EXPECT_FALSE(DecodeEvent(nested(500000)).has_value());
  EXPECT_FALSE(DecodeEvent(R"({"id":1,"x":)" + std::string(500000, '[') + std::string(500000, ']') + "}")
                   .has_value());
}

// Threads that decode lines and end, as the HTTP server's connection threads
// do: each decoder a thread used must still be whole when it is done with
// (the Windows build once destroyed a thread's decoder from freed memory as
// the thread ended).
TEST(EventDecodingTest, ThreadsThatDecodeAndEnd) {
  const std::string line =
      R"({"id":1,"timestamp":"2026-06-24T20:57:20.5+02:00","device_ip":"192.168.1.50","command":"general","success":true,"data":{"a":"1"}})";
  // Longer than a decoder kept for reuse may have held.
  const std::string long_line = R"({"id":2,"timestamp":"2026-06-24T18:57:20Z","device_ip":"","command":")" +
                                std::string(100 * 1024, 'c') + R"(","success":true})";
  constexpr int kThreads = 4;
  for (int round = 0; round < 25; ++round) {
    std::atomic<int> kept{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string& mine = (round + t) % 3 == 0 ? long_line : line;
        for (int i = 0; i < 3; ++i) {
          std::optional<Event> e = DecodeEvent(mine);
          if (e && lineOf(*e) == mine) ++kept;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(kept.load(), kThreads * 3) << "round " << round;
  }
}

TEST(EventDecodingTest, TimestampKeepsItsOffset) {
  const std::optional<Event> e = DecodeEvent(R"({"timestamp":"2026-06-24T20:57:20.25+02:00"})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Timestamp.seconds, kT);
  EXPECT_EQ(e->Timestamp.nanos, 250000000);
  EXPECT_EQ(e->Timestamp.offset_seconds, 7200);
}

TEST(EventDecodingTest, NonStringDataValuesAreKeptAsJson) {
  const std::optional<Event> e =
      DecodeEvent(R"({"data":{"n":  12.50 ,"o":{"b":"<","a":[true, false]},"t":"x"}})");
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->Data.size(), 3u);
  EXPECT_FALSE(e->Data.at("n").is_text());
  EXPECT_EQ(e->Data.at("n").json(), "12.50");
  EXPECT_EQ(e->Data.at("o").json(), R"({"a":[true,false],"b":"\u003c"})");
  EXPECT_TRUE(e->Data.at("t").is_text());
  EXPECT_EQ(e->Data.at("t").text(), "x");
}

// Check() must accept exactly the lines Decode() accepts, whichever of its
// paths (the quick recogniser's, or the parser) decides.
// The first `*valid` cases are lines as the store writes them.
std::vector<std::string> checkCases(size_t* valid) {
  // Escapes and UTF-8: the recogniser goes string by string.
  const std::string escaped =
      R"({"id":12,"timestamp":"2026-06-24T18:57:20.123Z","device_ip":"192.168.1.50","command":"general","success":true,"data":{"a\"b":"x\\y\u0026\u2028\n","name":"caf)"
      "\xC3\xA9"
      R"(","z":"1"},"error":"e"})";
  // Plain ASCII, data followed by "error": plain strings one by one.
  const std::string plain =
      R"({"id":12,"timestamp":"2026-06-24T18:57:20.123Z","device_ip":"192.168.1.50","command":"general","success":true,"data":{"accept_count":"120","product_name":"CHEDDAR 400G"},"error":"e"})";
  // Plain ASCII ending in "}}": the data object in blocks of 64 bytes, with
  // strings across block boundaries and ':' ',' '}' inside strings.
  const std::string blocks =
      R"({"id":7,"timestamp":"2026-06-24T18:57:20Z","device_ip":"10.0.0.1","command":"general","success":true,"data":{"accept_count":"120","avg_resultant_all":"23","machine_datetime":"24/06/2026 08:00:10","odd,key":"a:b,c}d","product_name":"CHEDDAR 400G","reject_count":"3","threshold":"150","trace_code":"T100010","x":""}})";

  std::vector<std::string> lines = {escaped, plain, blocks};
  // The same with a longer first key, so that every byte of the data object
  // falls on every position of a 64-byte block in one of them.
  for (size_t extra = 1; extra < 64; ++extra) {
    std::string shifted = blocks;
    shifted.insert(shifted.find("accept_count"), extra, 'a');  // keys stay ascending
    lines.push_back(shifted);
  }
  const size_t valid_count = lines.size();
  lines.insert(lines.end(), {
      R"({"id":1,"timestamp":"2026-06-24T18:57:20Z","device_ip":"d","command":"c","success":false})",
      R"({"id":1,"timestamp":"2026-06-24T18:57:20Z","device_ip":"d","command":"c","success":true,"data":{}})",
      R"({"id":1,"timestamp":"2026-06-24T18:57:20Z","device_ip":"d","command":"c","success":true,"data":{"a":"\ud800"}})",
      R"({"id":1,"timestamp":"2026-06-24T18:57:20Z","device_ip":"d","command":"c","success":true,"data":{"a":"b","c"}})",
      R"({"id":1,"timestamp":"2026-06-24T18:57:20Z","device_ip":"d","command":"c","success":true,"data":{"a":"b","c":"d"}} )",
      R"({"id":-0,"timestamp":"2026-06-24T18:57:20Z","device_ip":"d","command":"c","success":true})",
      R"({"id":01,"timestamp":"2026-06-24T18:57:20Z","device_ip":"d","command":"c","success":true})",
      R"({"id":-9223372036854775808,"timestamp":"2026-06-24T18:57:20Z","device_ip":"d","command":"c","success":true})",
      R"({"id":9223372036854775807,"timestamp":"2026-06-24T18:57:20Z","device_ip":"d","command":"c","success":true})",
      R"({"id":1,"timestamp":"2026-02-30T18:57:20Z","device_ip":"d","command":"c","success":true})",
      R"({"id":1,"timestamp":"2024-02-29T23:59:59.1234567891-12:30","device_ip":"d","command":"c","success":true})",
      R"({"id":1,"timestamp":"2026-06-24T18:57:20Z","device_ip":"d","command":"c","success":true}x)",
  });
  // Damage the three lines in many ways: replace bytes with characters that
  // matter to JSON, or cut them short.
  const std::string alphabet =
      std::string("\"\\{}[],:0-9aeEtu .") + '\x01' + '\t' + '\xff' + '\xc3' + '\x80';
  std::mt19937 rng(20260624);
  for (int i = 0; i < 6000; ++i) {
    std::string line = lines[rng() % valid_count];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % line.size();
      if (rng() % 8 == 0) {
        line.resize(at);
        break;
      }
      line[at] = alphabet[rng() % alphabet.size()];
    }
    lines.push_back(line);
  }
  *valid = valid_count;
  return lines;
}

void expectCheckAgreesWithDecode() {
  size_t valid = 0;
  std::vector<std::string> lines = checkCases(&valid);
  // The undamaged lines must be vouched for by the recogniser itself, not
  // only by the parser behind it.
  for (size_t i = 0; i < valid; ++i) {
    std::string line = lines[i];
    const size_t size = line.size();
    line.append(EventDecoder::kPadding, ' ');
    EventLineView view;
    EXPECT_TRUE(ParseEventLine(std::string_view(line.data(), size), &view)) << line;
    EXPECT_GT(view.ID, 0);
  }

  EventDecoder decoder;
  int decodable = 0;
  for (std::string& line : lines) {
    // Whatever follows the line in memory must not matter: fill the padding
    // with bytes that would change the verdict if they were looked at.
    const size_t size = line.size();
    line.append(EventDecoder::kPadding, '"');
    const std::string_view view(line.data(), size);
    Event event;
    const bool decoded = decoder.Decode(view, line.size(), &event);
    int64_t id = -1;
    const bool checked = decoder.Check(view, line.size(), &id);
    ASSERT_EQ(checked, decoded) << view;
    if (decoded) {
      EXPECT_EQ(id, event.ID) << view;
      ++decodable;
    }
    // A line taken in place is exactly what the encoder writes for its event.
    EventLineView in_place;
    if (ParseEventLine(view, &in_place)) {
      ASSERT_TRUE(decoded) << view;
      std::string encoded;
      AppendEventJSON(&encoded, event);
      EXPECT_EQ(encoded, view);
      EXPECT_EQ(in_place.ID, event.ID);
    }
  }
  // The damage must leave both kinds of lines, or the comparison proves little.
  EXPECT_GT(decodable, 300);
  EXPECT_LT(decodable, static_cast<int>(lines.size()) - 300);
}

TEST(EventDecodingTest, CheckAgreesWithDecode) { expectCheckAgreesWithDecode(); }

TEST(EventDecodingTest, CheckAgreesWithDecodeWithEveryScannerLevel) {
  // The scalar string scan as well as the vector one.
  for (scan::Level level : {scan::Level::kScalar, scan::Level::kSse2}) {
    scan::LimitForTesting(level);
    expectCheckAgreesWithDecode();
  }
  scan::LimitForTesting(scan::Level::kAvx2);
}

}  // namespace
}  // namespace linetally::storage
