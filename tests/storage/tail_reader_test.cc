// The backwards reader against the forward reader, which is the reference:
// the same lines at the same offsets, the same decodable lines, and the same
// last events from ForEachLastEvent, on small files whose bytes fall on
// block boundaries in every way (small block sizes make the boundaries).

#include "internal/storage/tail_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/storage/event_file.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/storage/sample_lines.h"

namespace linetally::storage {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

// A line with its offset, as a reader returned it.
using Line = std::pair<int64_t, std::string>;

// Reads the reference list in file order, either every line or only the decodable ones; an error
// from Open or from a read fails the test and ends the list early, so the comparison then shows
// the gap.
std::vector<Line> forwardLines(const std::string& path, bool valid_only) {
  std::vector<Line> lines;
  auto reader = EventFileReader::Open(path);
  EXPECT_TRUE(reader);
  if (!reader) return lines;
  for (;;) {
    std::string_view line;
    int64_t offset = 0;
    int64_t id = 0;
    // The result is false on error and otherwise holds whether a line was produced, so a false
    // value inside it marks the end of the file.
    auto more = valid_only ? (*reader)->NextValidLine(&line, &offset, &id) : (*reader)->NextLine(&line, &offset);
    EXPECT_TRUE(more);
    if (!more || !*more) return lines;
    lines.emplace_back(offset, std::string(line));
  }
}

// Reads from the end of the file with the given block size, then reverses the list into file order
// so it can be compared with forwardLines element by element, offsets included.
std::vector<Line> backwardLines(const std::string& path, size_t block, bool valid_only) {
  std::vector<Line> lines;
  auto reader = TailReader::Open(path, block);
  EXPECT_TRUE(reader);
  if (!reader) return lines;
  for (;;) {
    std::string_view line;
    int64_t offset = 0;
    int64_t id = 0;
    auto more = valid_only ? (*reader)->PrevValidLine(&line, &offset, &id) : (*reader)->PrevLine(&line, &offset);
    EXPECT_TRUE(more);
    // Breaking rather than returning still reverses a list cut short by an error.
    if (!more || !*more) break;
    lines.emplace_back(offset, std::string(line));
  }
  // A file a, b, c comes back as c, b, a, which becomes a, b, c here.
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// Offsets and lengths only: a failure must not print megabytes of line.
std::string describe(const std::vector<Line>& lines) {
  std::string text;
  for (const auto& [offset, line] : lines) text += std::to_string(offset) + ":" + std::to_string(line.size()) + " ";
  return text;
}

// Collects events as JSON in the order the callback receives them; the test treats limit 0 as
// every event, because it asserts that this list is as long as the list of valid lines.
std::vector<std::string> lastEventsJson(const std::string& path, int limit) {
  std::vector<std::string> events;
  Status read = ForEachLastEvent(path, limit, [&](const Event& e) {
    events.emplace_back();
    AppendEventJSON(&events.back(), e);
    return true;
  });
  EXPECT_TRUE(read) << read.error().message();
  return events;
}

// One file content, together with the block sizes it is read with.
struct Fixture {
  const char* name;
  std::string text;
  std::vector<size_t> blocks;  // block sizes to read it with
};

std::vector<Fixture> allFixtures() {
  const std::string a = EventLine(1);
  const std::string b = EventLine(2);
  const std::string c = EventLine(3);
  const std::string over_long = EventLine(9, std::string(2 * kMaxLineBytes, 'y'));  // 2 MiB
  const std::string shortest = EventLine(0, "x");
  // Because shortest already carries one payload byte, fill payload bytes give a line of
  // kMaxLineBytes - 1 bytes when both ids have one digit, and one more byte gives exactly
  // kMaxLineBytes.
  const size_t fill = kMaxLineBytes - shortest.size();
  const std::string longest_ok = EventLine(4, std::string(fill, 'x'));      // 1 MiB - 1 bytes
  const std::string one_too_long = EventLine(5, std::string(fill + 1, 'x'));  // 1 MiB
  std::vector<size_t> every;  // every boundary of the small files
  // Sizes 1 to one line plus three bytes put a block boundary on each byte of the short fixtures,
  // including inside a CR LF pair.
  for (size_t n = 1; n <= a.size() + 3; ++n) every.push_back(n);
  // Sizes just under and just over kMaxLineBytes make the over-long lines start or end near block
  // edges.
  const std::vector<size_t> large = {4096, 65536 + 7, kMaxLineBytes - 1, kMaxLineBytes + 1, kTailBlockBytes};
  return {
      {"empty", "", {1, 7}},
      {"only line feeds", "\n\n\r\n", {1, 2, 3}},
      {"three lines", a + "\n" + b + "\n" + c + "\n", every},
      {"CR LF endings", a + "\r\n" + b + "\r\n" + c + "\r\n", every},
      {"last line without line feed", a + "\n" + b + "\r\n" + c, every},
      {"last line ends in CR", a + "\n" + b + "\r", every},
      {"empty and broken lines", "\n" + a + "\n\n{\"id\":77,broken\r\n" + b + "\r\n\r\n" + c + "\n\n", every},
      {"over-long line in the middle", a + "\n" + over_long + "\r\n" + b + "\n", large},
      {"over-long first and last lines", over_long + "\n" + a + "\n" + over_long, large},
      {"only an over-long line", over_long + "\n", large},
      {"longest line read, one byte more skipped", longest_ok + "\r\n" + one_too_long + "\n" + longest_ok + "\n" +
                                                    a + "\n" + one_too_long,
       large},
  };
}

// For each fixture and block size, compares every line, the valid lines, FindTail for several
// limits and ForEachLastEvent against the forward reader.
TEST(TailReaderTest, SameLinesAsTheForwardReader) {
  TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  for (const Fixture& f : allFixtures()) {
    WriteFileOrDie(path, f.text);
    const std::vector<Line> all = forwardLines(path, false);
    const std::vector<Line> valid = forwardLines(path, true);
    for (size_t block : f.blocks) {
      SCOPED_TRACE(std::string(f.name) + ", block " + std::to_string(block));
      const std::vector<Line> back_all = backwardLines(path, block, false);
      EXPECT_TRUE(back_all == all) << describe(back_all) << "instead of " << describe(all);
      const std::vector<Line> back_valid = backwardLines(path, block, true);
      EXPECT_TRUE(back_valid == valid) << describe(back_valid) << "instead of " << describe(valid);

      // Limits 0, 1, 2 and one past the valid count, the last one checking that the result is
      // clamped to what the file holds.
      for (size_t limit : {size_t{0}, size_t{1}, size_t{2}, valid.size() + 1}) {
        auto reader = TailReader::Open(path, block);
        ASSERT_TRUE(reader);
        int64_t tail_offset = 0;
        size_t found = 0;
        ASSERT_TRUE((*reader)->FindTail(limit, &tail_offset, &found));
        // With three valid lines, a limit of 4 gives want 3 and the offset of the first valid
        // line; a limit of 0 gives 0 lines and offset -1.
        const size_t want = std::min(limit, valid.size());
        EXPECT_EQ(found, want) << "limit " << limit;
        EXPECT_EQ(tail_offset, want == 0 ? -1 : valid[valid.size() - want].first) << "limit " << limit;
      }
    }

    // The per-block traces have gone out of scope, so the event checks get a trace of their own.
    SCOPED_TRACE(f.name);
    const std::vector<std::string> every_event = lastEventsJson(path, 0);
    ASSERT_EQ(every_event.size(), valid.size());
    // Each limit should give the last events in file order: with events e1, e2, e3, limit 2 gives
    // e2, e3.
    for (int limit : {1, 2, static_cast<int>(valid.size()) + 1}) {
      const size_t want = std::min(static_cast<size_t>(limit), every_event.size());
      EXPECT_EQ(lastEventsJson(path, limit),
                std::vector<std::string>(every_event.end() - static_cast<std::ptrdiff_t>(want),
                                         every_event.end()))
          << "limit " << limit;
    }
  }
}

// The fixtures above hold the lines they are meant to: the forward
// reference itself is checked once, so that both readers cannot agree on a
// wrong reading.
TEST(TailReaderTest, FixturesReadAsIntended) {
  TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  // In the last fixture the first longest_ok line plus its CR reaches kMaxLineBytes and is
  // skipped, and so is each one_too_long, which leaves the second longest_ok and a.
  const std::vector<std::pair<const char*, size_t>> valid_lines = {
      {"empty", 0},
      {"only line feeds", 0},
      {"three lines", 3},
      {"CR LF endings", 3},
      {"last line without line feed", 3},
      {"last line ends in CR", 2},
      {"empty and broken lines", 3},
      {"over-long line in the middle", 2},
      {"over-long first and last lines", 1},
      {"only an over-long line", 0},
      {"longest line read, one byte more skipped", 2},  // the CR counts too
  };
  const std::vector<Fixture> fixtures = allFixtures();
  // The count and name checks keep this table in step with the order of allFixtures.
  ASSERT_EQ(fixtures.size(), valid_lines.size());
  for (size_t i = 0; i < fixtures.size(); ++i) {
    ASSERT_STREQ(fixtures[i].name, valid_lines[i].first);
    WriteFileOrDie(path, fixtures[i].text);
    EXPECT_EQ(forwardLines(path, true).size(), valid_lines[i].second) << fixtures[i].name;
  }
}

// Open uses its default block size here and must report the missing file so that IsNotFound
// recognises it.
TEST(TailReaderTest, MissingFileIsRecognisable) {
  TempDir dir;
  auto reader = TailReader::Open(dir.Join("missing.jsonl"));
  ASSERT_FALSE(reader);
  EXPECT_TRUE(IsNotFound(reader.error()));
}

}  // namespace
}  // namespace linetally::storage
