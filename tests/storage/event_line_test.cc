// Reading lines in the store's own form in place: which lines are taken,
// what their views hold, and the helpers that read texts and data members.

#include "internal/storage/event_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "internal/base/scan.h"
#include "internal/storage/event.h"
#include "internal/storage/event_decoder.h"

namespace linetally::storage {
namespace {

constexpr std::string_view kHead =
    R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"10.0.0.1","command":"general","success":true)";

// A line is taken exactly when it is what the encoder writes for the event
// it decodes to; every other line goes to the decoder.
TEST(EventLineTest, OnlyTheEncodersBytesAreTaken) {
  // Lines the encoder writes but that are left to the decoder all the same
  // are marked as such.
  constexpr bool kLeft = true;
  const struct {
    std::string line;
    bool taken;
    bool left = false;
  } cases[] = {
      {std::string(kHead) + R"(,"data":{"a":"1","b":"2"}})", true},
      {std::string(kHead) + R"(,"data":{"a":1,"b":-2.50,"c":true,"d":null}})", true},
      {std::string(kHead) + R"(,"data":{"a\"b":"x\\y\u0026\u003c\u003e\u2028\u001f\n\r\t","caf)" "\xC3\xA9" R"(":"1"},"error":"e"})", true},
      {std::string(kHead) + R"(,"error":"x"})", true},
      {R"({"id":-9223372036854775808,"timestamp":"2026-06-24T08:00:00.5+02:00","device_ip":"","command":"","success":false})", true},
      {std::string(kHead) + "}", true},
      // Keys out of order, doubled, or an empty object.
      {std::string(kHead) + R"(,"data":{"b":"2","a":"1"}})", false},
      {std::string(kHead) + R"(,"data":{"a":"1","a":"2"}})", false},
      {std::string(kHead) + R"(,"data":{}})", false},
      // Keys ordered by their texts, not by their escapes: "&" < "A".
      {std::string(kHead) + R"(,"data":{"\u0026":"1","A":"2"}})", true},
      {std::string(kHead) + R"(,"data":{"A":"1","\u0026":"2"}})", false},
      // Numbers the encoder would not keep as written, containers.
      {std::string(kHead) + R"(,"data":{"a":01}})", false},
      {std::string(kHead) + R"(,"data":{"a":1e5}})", false, kLeft},
      {std::string(kHead) + R"(,"data":{"a":[1]}})", false, kLeft},
      // Escapes the encoder does not write, bytes it writes escaped.
      {std::string(kHead) + R"(,"error":"\u0041"})", false},
      {std::string(kHead) + R"(,"error":"\u003C"})", false},
      {std::string(kHead) + R"(,"error":"\/"})", false},
      {std::string(kHead) + R"(,"error":"\b"})", false},
      {std::string(kHead) + R"(,"error":"\u000a"})", false},
      {std::string(kHead) + R"(,"error":"\ufffd"})", false},
      {std::string(kHead) + R"(,"error":"\ud83d\ude00"})", false},
      {std::string(kHead) + R"(,"error":"a<b"})", false},
      {std::string(kHead) + ",\"error\":\"a\x01" "b\"}", false},
      {std::string(kHead) + ",\"error\":\"\xE2\x80\xA8\"}", false},
      {std::string(kHead) + ",\"error\":\"\xC3\"}", false},
      {std::string(kHead) + R"(,"error":""})", false},
      // Members out of place, blanks, anything around the object.
      {R"({"id":1,"timestamp":"2026-06-24T08:00:00.500Z","device_ip":"d","command":"c","success":true})", false},
      {R"({"id":1,"timestamp":"2026-06-24T08:00:00+00:00","device_ip":"d","command":"c","success":true})", false},
      {R"({"id":01,"timestamp":"2026-06-24T08:00:00Z","device_ip":"d","command":"c","success":true})", false},
      {R"({"id":-0,"timestamp":"2026-06-24T08:00:00Z","device_ip":"d","command":"c","success":true})", false},
      {R"({"id":9223372036854775808,"timestamp":"2026-06-24T08:00:00Z","device_ip":"d","command":"c","success":true})", false},
      {R"({"timestamp":"2026-06-24T08:00:00Z","id":1,"device_ip":"d","command":"c","success":true})", false},
      {R"({"id":1, "timestamp":"2026-06-24T08:00:00Z","device_ip":"d","command":"c","success":true})", false},
      {std::string(kHead) + R"(,"extra":1})", false},
      {std::string(kHead) + "} ", false},
      {std::string(kHead), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EventLineView view;
    ASSERT_EQ(ParseEventLine(c.line, &view), c.taken);
    std::optional<Event> event = DecodeEvent(c.line);
    if (c.taken) {
      ASSERT_TRUE(event);
      std::string encoded;
      AppendEventJSON(&encoded, *event);
      EXPECT_EQ(encoded, c.line);
      EXPECT_EQ(view.ID, event->ID);
      EXPECT_EQ(view.line, c.line);
    } else if (event) {
      std::string encoded;
      AppendEventJSON(&encoded, *event);
      EXPECT_EQ(encoded == c.line, c.left);
    }
    // Lines that decode are viewed either way, as the encoder writes them.
    std::string scratch;
    EXPECT_EQ(ViewLine(c.line, &scratch, &view), event.has_value());
    if (event) {
      std::string encoded;
      AppendEventJSON(&encoded, *event);
      EXPECT_EQ(view.line, encoded);
    }
  }
}

// Strings of every length around the 16-byte steps of the scan, with one
// byte that the encoder never writes as it stands at every place in them:
// the line is taken only without it, and the view then holds the string.
// The string stands once in the middle of the line and once as its last
// member, where the scan meets the end of the line.
TEST(EventLineTest, StringsOfEveryLengthAndPlace) {
  const char not_written[] = {'\\', '<', '>', '&', '\x1f', '\x00', '\x80', '\xc3'};
  for (int level : {0, 1}) {
    scan::LimitForTesting(level == 0 ? scan::Level::kScalar : scan::Level::kAvx2);
    for (size_t length = 0; length <= 40; ++length) {
      for (size_t bad_at = 0; bad_at <= length; ++bad_at) {
        for (char bad : not_written) {
          std::string text(length, 'a');
          // Letters that make no escape the encoder writes after a backslash.
          for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 10);
          const bool plain = bad_at == length;
          if (!plain) text[bad_at] = bad;
          SCOPED_TRACE("length " + std::to_string(length) + ", bad byte at " + std::to_string(bad_at));
          const std::string middle = R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":")" + text +
                                     R"(","command":"general","success":true,"data":{"k":"v"}})";
          EventLineView view;
          ASSERT_EQ(ParseEventLine(middle, &view), plain);
          if (plain) {
            EXPECT_EQ(view.DeviceIP, text);
            EXPECT_EQ(view.Command, "general");
            EXPECT_EQ(view.Data, R"({"k":"v"})");
            EXPECT_TRUE(view.plain_data);
          }
          const std::string last = R"({"id":1,"timestamp":"2026-06-24T08:00:00Z","device_ip":"1","command":"error","success":false,"error":")" +
                                   text + R"("})";
          ASSERT_EQ(ParseEventLine(last, &view), plain && length > 0);
          if (plain && length > 0) {
            EXPECT_EQ(view.Error, text);
          }
          if (plain) break;
        }
      }
    }
  }
  scan::LimitForTesting(scan::Level::kAvx2);
}

// Data objects of every size around the 64-byte blocks of the quick path,
// with keys that share long prefixes, in order and with one pair swapped.
TEST(EventLineTest, DataObjectsOfEverySize) {
  for (size_t members = 1; members <= 12; ++members) {
    for (size_t pad = 0; pad < 16; ++pad) {
      Event event;
      event.Command = "c";
      for (size_t i = 0; i < members; ++i) {
        event.Data["avg_resultant_" + std::string(pad, 'p') + std::to_string(10 + i)] = std::string(i + pad, 'v');
      }
      std::string line;
      AppendEventJSON(&line, event);
      SCOPED_TRACE(line);
      EventLineView view;
      ASSERT_TRUE(ParseEventLine(line, &view));
      EXPECT_TRUE(view.plain_data);
      // Plain data walked by its quotes gives the members the general walk gives.
      auto walk_all = [](DataMembers walk) {
        std::string seen;
        std::string_view key, value;
        bool is_text = false;
        while (walk.Next(&key, &value, &is_text)) seen += std::string(key) + "=" + std::string(value) + ";";
        return seen;
      };
      const std::string by_quotes = walk_all(DataMembers(view));
      EXPECT_EQ(by_quotes, walk_all(DataMembers(view.Data)));
      EXPECT_EQ(std::count(by_quotes.begin(), by_quotes.end(), ';'), static_cast<long>(members));
      int64_t id = -1;
      EXPECT_TRUE(CheckEventLine(line, &id));
      if (members < 2) continue;
      // The last two keys swapped: still decodable, no longer the store's.
      const std::string k1 = "avg_resultant_" + std::string(pad, 'p') + std::to_string(10 + members - 2);
      const std::string k2 = "avg_resultant_" + std::string(pad, 'p') + std::to_string(10 + members - 1);
      std::string swapped = line;
      swapped.replace(swapped.find(k1), k1.size(), std::string(k1.size(), '#'));
      swapped.replace(swapped.find(k2), k2.size(), k1);
      swapped.replace(swapped.find(std::string(k1.size(), '#')), k1.size(), k2);
      EXPECT_FALSE(ParseEventLine(swapped, &view)) << swapped;
      EXPECT_TRUE(CheckEventLine(swapped, &id)) << swapped;
    }
  }
}

TEST(EventLineTest, DataMembersAndTexts) {
  const std::string_view data =
      R"({"a":"1","ba":"a","mean":"x","mean_weight":"501.2","n":[1,{"k":"}"}],"q":"say \"hi\"\n","w":""})";
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"a", "1"},          {"ba", "a"},           {"mean_weight", "501.2"}, {"mean", "x"},
      {"w", ""},           {"weight", std::nullopt}, {"1", std::nullopt}, {"b", std::nullopt},
      {"n", std::nullopt}, {"q", "say \"hi\"\n"},
  };
  for (const auto& [key, expected] : cases) {
    std::string scratch;
    EXPECT_EQ(FindDataText(data, key, &scratch), expected) << key;
  }
  DataMembers members(data);
  std::string_view key, value;
  bool is_text = false;
  std::string seen;
  while (members.Next(&key, &value, &is_text)) {
    seen += std::string(key) + (is_text ? "=" : ":") + std::string(value) + ";";
  }
  EXPECT_EQ(seen, R"(a=1;ba=a;mean=x;mean_weight=501.2;n:[1,{"k":"}"}];q=say \"hi\"\n;w=;)");

  const std::pair<std::string_view, std::string_view> texts[] = {
      {"plain", "plain"},
      {R"(\"\\\n\r\t)", "\"\\\n\r\t"},
      {R"(\u003ca\u0026\u003e)", "<a&>"},
      {R"(\u2028\u0001)", "\xE2\x80\xA8\x01"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [contents, text] : texts) {
    std::string scratch;
    EXPECT_EQ(StringText(contents, &scratch), text) << contents;
  }
}

}  // namespace
}  // namespace linetally::storage
