#include "internal/handlers/event_line.h"

#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/handlers/exports.h"
#include "internal/storage/event.h"

namespace linetally::handlers {
namespace {

storage::Event MakeEvent(int64_t id, Time ts, bool success) {
  storage::Event e;
  e.ID = id;
  e.Timestamp = ts;
  e.DeviceIP = "192.168.1.50";
  e.Command = success ? "general" : "error";
  e.Success = success;
  if (success) {
    e.Data["product_name"] = "CHEDDAR 400G";
    e.Data["mean_weight"] = "501.2";
    e.Data["a"] = "";
    e.Data["machine_datetime"] = "24/06/2026 08:00:00";
  } else {
    e.Error = "[connection_refused] dial tcp 192.168.1.50:10010: connect: connection refused";
  }
  return e;
}

// Lines in the store's own form are copied: the downloads must come out
// exactly as when the event is decoded and encoded again.
TEST(EventLineTest, CopiedPartsMatchDecodedEvent) {
  std::vector<storage::Event> events = {
      MakeEvent(1, Time{1782288000, 18597381, 0}, true),
      MakeEvent(2, Time{1782288000, 0, 0}, false),
      MakeEvent(-3, Time{1782288000, 500000000, 2 * 3600}, true),
      MakeEvent(0, Time{1782288000, 1, -(5 * 3600 + 30 * 60)}, true),
      MakeEvent(999999999999999999, Time{1782288000, 120000000, 0}, false),
  };
  events.push_back(MakeEvent(7, Time{1782288000, 0, 0}, true));
  events.back().Data.clear();  // no data member at all
  events.push_back(MakeEvent(8, Time{1782288000, 0, 0}, true));
  events.back().DeviceIP = " padded,ip";  // needs quoting in CSV
  events.back().Error = "also an error, with a comma";

  for (const storage::Event& event : events) {
    std::string line;
    storage::AppendEventJSON(&line, event);
    SCOPED_TRACE(line);
    EventLineParts parts;
    ASSERT_TRUE(SplitEventLine(line, &parts));

    std::string copied_csv, decoded_csv, copied_json, decoded_json;
    AppendCsvRecord(&copied_csv, parts);
    AppendCsvRecord(&decoded_csv, event);
    EXPECT_EQ(copied_csv, decoded_csv);
    AppendJsonExportElement(&copied_json, parts);
    AppendJsonExportElement(&decoded_json, event);
    EXPECT_EQ(copied_json, decoded_json);
  }
}

// Every other line goes through the full decoder.
TEST(EventLineTest, LinesNotInStoreFormAreRefused) {
  const std::string good =
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true,"data":{"a":"1","b":"2"}})";
  EventLineParts parts;
  ASSERT_TRUE(SplitEventLine(good, &parts));
  EXPECT_EQ(parts.data, R"({"a":"1","b":"2"})");

  const std::string refused[] = {
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true,"data":{"b":"2","a":"1"}})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true,"data":{"a":"1","a":"2"}})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true,"data":{"a":1}})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true,"data":{}})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"error","success":false,"error":""})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"x\"y","success":true})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"A<B","command":"general","success":true})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"é","command":"general","success":true})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00.500Z","device_ip":"10.0.0.1","command":"general","success":true})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00+00:00","device_ip":"10.0.0.1","command":"general","success":true})",
      R"({"id":1,"timestamp":"2026-06-24t08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true})",
      R"({"id":1,"timestamp":"2026-02-30T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true})",
      R"({"id":01,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true})",
      R"({"id":1.0,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true,"extra":1})",
      R"({"timestamp":"2026-06-24T08:00:00Z","id":1,"device_ip":"10.0.0.1","command":"general","success":true})",
      R"({"id":1, "timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true})",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true} )",
      R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true)",
  };
  for (const std::string& line : refused) {
    EXPECT_FALSE(SplitEventLine(line, &parts)) << line;
  }
}

}  // namespace
}  // namespace linetally::handlers

namespace linetally::handlers {
namespace {

// Strings of every length around the 16-byte steps of the scan, with one
// byte that a plain string may not hold at every place in them: the line is
// taken apart only when the string is plain, and then its parts are the
// string itself. The string stands once in the middle of the line and once
// as its last member, where the scan meets the end of the line.
TEST(EventLineTest, PlainStringsOfEveryLengthAndPlace) {
  const char not_plain[] = {'\\', '<', '>', '&', '\x7f', '\x1f', '\x00', '\x80', '\xc3'};
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t bad_at = 0; bad_at <= length; ++bad_at) {
      for (char bad : not_plain) {
        std::string text(length, 'a');
        for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
        const bool plain = bad_at == length;  // no bad byte at all
        if (!plain) text[bad_at] = bad;
        SCOPED_TRACE("length " + std::to_string(length) + ", bad byte at " + std::to_string(bad_at));

        const std::string middle = R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":")" + text +
                                   R"(","command":"general","success":true,"data":{"k":"v"}})";
        EventLineParts parts;
        ASSERT_EQ(SplitEventLine(middle, &parts), plain);
        if (plain) {
          EXPECT_EQ(parts.device_ip, text);
          EXPECT_EQ(parts.command, "general");
          // The downloads hand such lines out without asking the decoder.
          EXPECT_TRUE(storage::DecodeEvent(middle).has_value());
        }

        const std::string last = R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"1","command":"error","success":false,"error":")" +
                                 text + R"("})";
        ASSERT_EQ(SplitEventLine(last, &parts), plain && length > 0);
        if (plain && length > 0) {
          EXPECT_EQ(parts.error, text);
        }
        if (plain) break;
      }
    }
  }
}

// Data members of every length around the 16-byte steps come out of the
// copying path exactly as out of the decoded event.
TEST(EventLineTest, DataMembersOfEveryLengthMatchDecodedEvent) {
  for (size_t length = 0; length <= 40; ++length) {
    storage::Event event = MakeEvent(1, Time{1782288000, 0, 0}, true);
    event.Data["m" + std::string(length, 'k')] = std::string(length, 'v');
    event.Data["z"] = std::string(40 - length, 'w');
    std::string line;
    storage::AppendEventJSON(&line, event);
    SCOPED_TRACE(line);
    EventLineParts parts;
    ASSERT_TRUE(SplitEventLine(line, &parts));
    std::string copied_csv, decoded_csv, copied_json, decoded_json;
    AppendCsvRecord(&copied_csv, parts);
    AppendCsvRecord(&decoded_csv, event);
    EXPECT_EQ(copied_csv, decoded_csv);
    AppendJsonExportElement(&copied_json, parts);
    AppendJsonExportElement(&decoded_json, event);
    EXPECT_EQ(copied_json, decoded_json);
  }
}

}  // namespace
}  // namespace linetally::handlers

namespace linetally::handlers {
namespace {

// The copying path vouches for a timestamp only when it is a valid time in
// the store's own form; every time it takes must parse.
TEST(EventLineTest, TimestampsTakenOnlyWhenValidInStoreForm) {
  const struct {
    const char* timestamp;
    bool taken;
  } cases[] = {
      {"2026-06-24T08:00:00Z", true},
      {"2026-06-24T08:00:00.123456789Z", true},
      {"2026-06-24T23:59:59.5+02:00", true},
      {"2026-06-24T00:00:00-23:59", true},
      {"2024-02-29T08:00:00Z", true},
      {"2000-02-29T08:00:00Z", true},
      {"0000-01-01T00:00:00Z", true},
      {"2026-12-31T08:00:00Z", true},
      {"2023-02-29T08:00:00Z", false},
      {"2100-02-29T08:00:00Z", false},
      {"2026-04-31T08:00:00Z", false},
      {"2026-00-10T08:00:00Z", false},
      {"2026-13-10T08:00:00Z", false},
      {"2026-06-00T08:00:00Z", false},
      {"2026-06-24T24:00:00Z", false},
      {"2026-06-24T08:60:00Z", false},
      {"2026-06-24T08:00:60Z", false},
      {"2026-06-24T08:00:00+24:00", false},
      {"2026-06-24T08:00:00+23:60", false},
      {"2026-06-24T08:00:00+00:00", false},
      {"2026-06-24T08:00:00.10Z", false},
      {"2026-06-24T08:00:00.1234567891Z", false},
      {"2026-06-24T08:00:00.Z", false},
      {"2026-06-24T08:00:00", false},
      {"2026-06-24T08:00:00z", false},
      {"2026-06-24T08:00:00+0200", false},
      {"2026-06-24T08:0a:00Z", false},
      {"2026-6-24T08:00:00Z", false},
      {"2026-06-24 08:00:00Z", false},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(R"({"id":1,"timestamp":")") + c.timestamp +
                             R"(","device_ip":"10.0.0.1","command":"general","success":true})";
    EventLineParts parts;
    EXPECT_EQ(SplitEventLine(line, &parts), c.taken) << c.timestamp;
    if (c.taken) {
      EXPECT_TRUE(ParseRFC3339(c.timestamp).has_value()) << c.timestamp;
    }
  }
}

}  // namespace
}  // namespace linetally::handlers
