#include "internal/storage/event_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/storage/sample_lines.h"

namespace linetally::storage {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

std::string lines(int64_t first, int64_t last) {
  std::string text;
  for (int64_t id = first; id <= last; ++id) text += EventLine(id) + "\n";
  return text;
}

std::vector<int64_t> ids(const std::vector<Event>& events) {
  std::vector<int64_t> ids;
  for (const Event& e : events) ids.push_back(e.ID);
  return ids;
}

std::vector<int64_t> forEachIds(const std::string& path) {
  std::vector<int64_t> ids;
  EXPECT_TRUE(ForEachEvent(path, [&](const Event& e) {
    ids.push_back(e.ID);
    return true;
  }));
  return ids;
}

TEST(LoadJSONLTest, LimitKeepsTheLastEventsInFileOrder) {
  TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  // Broken lines between the events must not count towards the limit.
  WriteFileOrDie(path, lines(1, 7) + "{broken\n" + lines(8, 9) + "\n" + lines(10, 10));

  const struct {
    int limit;
    std::vector<int64_t> want;
  } cases[] = {
      {3, {8, 9, 10}},
      {1, {10}},
      {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {-1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    auto events = LoadJSONL(path, c.limit);
    ASSERT_TRUE(events) << events.error().message();
    EXPECT_EQ(ids(*events), c.want) << "limit " << c.limit;
  }
}

TEST(LoadJSONLTest, MissingFileIsRecognisable) {
  TempDir dir;
  const std::string path = dir.Join("nope.jsonl");
  auto events = LoadJSONL(path, 0);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message(), "open file: open " + path + ": no such file or directory");
  EXPECT_TRUE(IsNotFound(events.error()));

  auto count = CountJSONLLines(path);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);

  Status each = ForEachEvent(path, [](const Event&) { return true; });
  ASSERT_FALSE(each);
  EXPECT_TRUE(IsNotFound(each.error()));
}

TEST(LoadJSONLTest, ReadFailureIsReported) {
  // A directory opens for reading, but reading it fails. (The whole file is
  // read: a read of the last events asks the size first, and a directory's
  // size is 0 on some file systems, so it would read nothing.)
  TempDir dir;
  auto events = LoadJSONL(dir.path(), 0);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message(), "read file: read " + dir.path() + ": is a directory");
  auto count = CountJSONLLines(dir.path());
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "read file: read " + dir.path() + ": is a directory");
}

TEST(CountJSONLLinesTest, CountsOnlyDecodableLines) {
  TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  WriteFileOrDie(path,
                 lines(1, 2) + "\n" + "{\"id\":3,\"timestamp\":\"not a time\"}\n" + lines(3, 4));
  auto count = CountJSONLLines(path);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4);
}

TEST(EventFileReaderTest, LineEndings) {
  TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  // CRLF endings, an empty line, a lone CR line, and a last line without a
  // line feed (but with a CR, which is dropped too).
  WriteFileOrDie(path, EventLine(1) + "\r\n\r\n" + EventLine(2) + "\n\r\n" + EventLine(3) + "\r");
  EXPECT_EQ(forEachIds(path), (std::vector<int64_t>{1, 2, 3}));
  auto count = CountJSONLLines(path);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3);
}

TEST(EventFileReaderTest, StopsWhenAskedTo) {
  TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  WriteFileOrDie(path, lines(1, 5));
  std::vector<int64_t> ids;
  ASSERT_TRUE(ForEachEvent(path, [&](const Event& e) {
    ids.push_back(e.ID);
    return e.ID < 2;
  }));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
}

// A line longer than 1 MiB is skipped like any line that does not decode,
// and reading goes on behind it. The limit counts the line feed: 1,048,575
// bytes of content are still read.
TEST(EventFileReaderTest, OverLongLinesAreSkipped) {
  const std::string shortest = EventLine(0, "x");
  const size_t fill = kMaxLineBytes - 1 - shortest.size() + 1;  // content of exactly 1,048,575 bytes
  const std::string longest_ok = EventLine(4, std::string(fill, 'x'));
  ASSERT_EQ(longest_ok.size(), kMaxLineBytes - 1);
  const std::string one_too_long = EventLine(5, std::string(fill + 1, 'x'));
  const std::string far_too_long = EventLine(6, std::string(3 * kMaxLineBytes, 'y'));

  TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  WriteFileOrDie(path, lines(1, 3) + longest_ok + "\n" + one_too_long + "\n" + far_too_long + "\n" +
                           lines(7, 8) + far_too_long);

  EXPECT_EQ(forEachIds(path), (std::vector<int64_t>{1, 2, 3, 4, 7, 8}));
  auto all = LoadJSONL(path, 0);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids(*all), (std::vector<int64_t>{1, 2, 3, 4, 7, 8}));
  EXPECT_EQ((*all)[3].Error.size(), fill);
  auto tail = LoadJSONL(path, 3);
  ASSERT_TRUE(tail);
  EXPECT_EQ(ids(*tail), (std::vector<int64_t>{4, 7, 8}));
  auto count = CountJSONLLines(path);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 6);
}

// Many lines cross the reader's block boundaries at every possible offset.
TEST(EventFileReaderTest, LinesAcrossBlocks) {
  TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  std::string text;
  int64_t id = 0;
  while (text.size() < 5 * kMaxLineBytes) {
    ++id;
    text += EventLine(id, std::string(static_cast<size_t>(id % 997), 'e')) + "\n";
  }
  WriteFileOrDie(path, text);
  auto count = CountJSONLLines(path);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, id);
  auto events = LoadJSONL(path, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(static_cast<int64_t>(events->size()), id);
  for (int64_t i = 0; i < id; ++i) ASSERT_EQ((*events)[static_cast<size_t>(i)].ID, i + 1);
}

}  // namespace
}  // namespace linetally::storage

namespace linetally::storage {
namespace {

// Counting in two ranges gives the count of the whole file wherever the
// bound falls: inside a line, on a line feed, between CR and LF, inside or
// right around an over-long line, before a last line without a line feed.
TEST(CountJSONLLinesTest, RangesAddUpWhereverTheyAreSplit) {
  const std::string far_too_long = EventLine(5, std::string(2 * kMaxLineBytes, 'y'));
  const std::string head = EventLine(1) + "\r\n{broken\n\n" + EventLine(2) + "\n";
  const std::string text = head + EventLine(3) + "\n" + far_too_long + "\n" + EventLine(6) + "\r\n" + EventLine(7);
  const int64_t size = static_cast<int64_t>(text.size());
  TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  WriteFileOrDie(path, text);

  auto whole = CountJSONLLines(path);
  ASSERT_TRUE(whole);
  ASSERT_EQ(*whole, 5);

  std::vector<int64_t> splits;
  for (int64_t at = 0; at <= static_cast<int64_t>(head.size()) + 2; ++at) splits.push_back(at);
  const int64_t long_start = size - static_cast<int64_t>(far_too_long.size() + 2 * EventLine(6).size() + 3);
  for (int64_t around : {long_start, long_start + int64_t{kMaxLineBytes}, size - static_cast<int64_t>(EventLine(7).size())}) {
    for (int64_t at = around - 3; at <= around + 3; ++at) splits.push_back(at);
  }
  splits.push_back(size - 1);
  splits.push_back(size);
  splits.push_back(size + 10);
  for (int64_t at : splits) {
    auto first = CountJSONLLinesBetween(path, 0, at);
    auto second = CountJSONLLinesBetween(path, at, size);
    ASSERT_TRUE(first && second) << "split at " << at;
    EXPECT_EQ(*first + *second, 5) << "split at " << at << ": " << *first << " + " << *second;
  }
  // The lines of each range, not just the sum.
  EXPECT_EQ(*CountJSONLLinesBetween(path, 0, static_cast<int64_t>(head.size())), 2);
  EXPECT_EQ(*CountJSONLLinesBetween(path, 1, static_cast<int64_t>(head.size()) + 1), 2);
  EXPECT_EQ(*CountJSONLLinesBetween(path, long_start + 1, size), 2);
}

// A file large enough to be counted on two threads, with an over-long line
// across its middle and a line caught without its line feed at the end.
TEST(CountJSONLLinesTest, LargeFileCountedInHalves) {
  std::string text;
  int64_t count = 0;
  while (text.size() < (9u << 20)) text += EventLine(++count) + "\n";
  text += EventLine(0, std::string(3 * kMaxLineBytes, 'z')) + "\n";
  while (text.size() < (20u << 20)) text += EventLine(++count) + "\n";
  text += "{\"id\":" + std::to_string(count + 1) + ",\"timest";
  TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  WriteFileOrDie(path, text);
  auto counted = CountJSONLLines(path);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, count);
}

}  // namespace
}  // namespace linetally::storage
