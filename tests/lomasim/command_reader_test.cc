#include "tools/lomasim/command_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linetally::lomasim {
namespace {

// "ack", "cmd:10C:ok", "stray:3" ...: one short text per item, easy to compare.
std::string describeItem(const Incoming& item) {
  switch (item.kind) {
    case Incoming::Kind::kAck:
      return "ack";
    case Incoming::Kind::kStray:
      return "stray:" + std::to_string(item.bytes.size());
    case Incoming::Kind::kCommand:
      return "cmd:" + item.bytes + ":" + ChecksumStateName(item.checksum);
  }
  return "?";
}

// Takes every complete item. Stray bytes may come out in several pieces,
// depending on how they arrived; adjacent pieces are summed into one entry.
void drainItems(CommandReader* reader, std::vector<std::string>* items) {
  while (auto item = reader->Next()) {
    if (item->kind == Incoming::Kind::kStray && !items->empty() &&
        items->back().starts_with("stray:")) {
      size_t before = std::stoul(items->back().substr(6));
      items->back() = "stray:" + std::to_string(before + item->bytes.size());
    } else {
      items->push_back(describeItem(*item));
    }
  }
}

std::vector<std::string> drainItems(CommandReader* reader) {
  std::vector<std::string> items;
  drainItems(reader, &items);
  return items;
}

// The same stream must give the same items however it is cut into reads.
TEST(CommandReaderTest, EveryCutOfTheStreamGivesTheSameItems) {
  struct Case {
    const char* name;
    bool checksum;
    std::string stream;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ack before commands", false, std::string("\x02" "10C\x03\x06\x02" "105\x03", 11),
       {"cmd:10C:off", "ack", "cmd:105:off"}},
      {"stray bytes and a restarted frame", false,
       std::string("xy\x02" "10\x02" "105\x03", 10), {"stray:5", "cmd:105:off"}},
      // 0x0c is the checksum of "Machine?"; 0x5c that of "10C".
      {"checksums", true, std::string("\x02Machine?\x03\x0c\x06\x02" "10C\x03\x5d", 18),
       {"cmd:Machine?:ok", "ack", "cmd:10C:bad"}},
  };
  for (const Case& c : cases) {
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      CommandReader reader(c.checksum);
      std::vector<std::string> got;
      reader.Append(std::string_view(c.stream).substr(0, cut));
      drainItems(&reader, &got);
      reader.Append(std::string_view(c.stream).substr(cut));
      drainItems(&reader, &got);
      EXPECT_EQ(got, c.want) << c.name << ", cut at " << cut;
    }
  }
}

TEST(CommandReaderTest, ChecksumIsAwaitedThenGivenUp) {
  CommandReader reader(true);
  reader.Append(std::string("\x02" "10C\x03", 5));
  EXPECT_FALSE(reader.Next().has_value());
  EXPECT_TRUE(reader.AwaitingChecksum());
  reader.GiveUpChecksum();
  auto item = reader.Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(describeItem(*item), "cmd:10C:missing");
  EXPECT_FALSE(reader.AwaitingChecksum());
  // The next frame waits for its own checksum again.
  reader.Append(std::string("\x02" "10C\x03", 5));
  EXPECT_FALSE(reader.Next().has_value());
  reader.Append("\x5c");
  item = reader.Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(describeItem(*item), "cmd:10C:ok");
}

TEST(CommandReaderTest, OverlongFrameIsDroppedAsStray) {
  CommandReader reader(false);
  reader.Append("\x02");
  reader.Append(std::string(CommandReader::kMaxCommandLength + 10, 'a'));
  auto item = reader.Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->kind, Incoming::Kind::kStray);
  reader.Append(std::string("\x02" "105\x03", 5));
  EXPECT_EQ(drainItems(&reader), std::vector<std::string>{"cmd:105:off"});
}

}  // namespace
}  // namespace linetally::lomasim
