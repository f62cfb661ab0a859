#include "internal/storage/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <thread>

#include "internal/base/platform.h"
#include "internal/storage/event_file.h"
#include "tests/common/files.h"
#include "tests/common/platform_testing.h"
#include "tests/common/temp_dir.h"

namespace linetally::storage {
namespace {

using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WriteFileOrDie;
using std::chrono::milliseconds;

Event makeEvent(const std::string& command, int n = 0) {
  Event e;
  e.Timestamp = Time{1782327440 + n, 500, 0};
  e.DeviceIP = "192.168.1.50";
  e.Command = command;
  e.Success = true;
  e.Data = {{"n", std::to_string(n)}};
  return e;
}

std::string lineWithId(int64_t id) {
  Event e = makeEvent("general", static_cast<int>(id));
  e.ID = id;
  std::string line;
  AppendEventJSON(&line, e);
  return line;
}

std::vector<int64_t> recentIds(const Store& store, int n) {
  std::vector<int64_t> ids;
  for (const auto& e : store.Recent(n)) ids.push_back(e->id);
  return ids;
}

// Checks a file's permission bits where the system has them.
void expectMode(const std::string& path, unsigned mode) {
  if (!platform::HasFileModes()) return;
  auto info = platform::Stat(path);
  ASSERT_TRUE(info) << path;
  EXPECT_EQ(info->mode & 0777, mode) << path;
}

class StoreTest : public ::testing::Test {
 protected:
  // Caps the size of the files this process writes at `bytes`, or skips the
  // test where the system has no such limit (Windows).
  void limitFileSizeOrSkip(uint64_t bytes) {
    Status limited = platform::LimitFileSize(bytes);
    if (!limited && Is(limited.error(), std::errc::not_supported)) {
      GTEST_SKIP() << "this system has no per-process file size limit";
    }
    ASSERT_EQ(limited, Ok());
  }
  TempDir dir_;
  std::string path_ = dir_.Join("data/events-dev-00000001.jsonl");
};

TEST_F(StoreTest, NewStoreIsDetached) {
  auto store = Store::New();
  EXPECT_EQ(store->capacity(), 8640u);
  EXPECT_EQ(store->FilePath(), "");
  EXPECT_EQ(store->Count(), 0);
  EXPECT_EQ(store->TotalCount(), 0);
  EXPECT_TRUE(store->Recent(5).empty());
  Status s = store->Append(makeEvent("general"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no active data file: call Rotate before Append");
  EXPECT_EQ(store->TotalCount(), 0);
  EXPECT_EQ(store->Count(), 0);
}

TEST_F(StoreTest, RotateCreatesDirectoriesAndAnEmptyFile) {
  const std::string nested = dir_.Join("a/b/data/events.jsonl");
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(nested));
  EXPECT_EQ(store->FilePath(), nested);
  EXPECT_EQ(ReadFileOrEmpty(nested), "");
  expectMode(nested, 0600);
  expectMode(dir_.Join("a/b/data"), 0750);
  expectMode(dir_.Join("a"), 0750);
}

TEST_F(StoreTest, AppendWritesOneLinePerEventAndSharesItsBytes) {
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  const Event first = makeEvent("general", 1);
  ASSERT_TRUE(store->Append(first));
  ASSERT_TRUE(store->Append(makeEvent("contaminants", 2)));
  EXPECT_EQ(first.ID, 0);  // the caller's value is left as it was

  const auto recent = store->Recent(0);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]->id, 1);
  EXPECT_EQ(recent[0]->json, lineWithId(1));
  EXPECT_EQ(ReadFileOrEmpty(path_), recent[0]->json + "\n" + recent[1]->json + "\n");
  EXPECT_EQ(store->Count(), 2);
  EXPECT_EQ(store->TotalCount(), 2);
}

TEST_F(StoreTest, RingKeepsTheNewest8640) {
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  const Event event = makeEvent("general");
  for (int i = 0; i < 8641; ++i) ASSERT_TRUE(store->Append(event));
  EXPECT_EQ(store->Count(), 8640);
  EXPECT_EQ(store->TotalCount(), 8641);
  EXPECT_EQ(recentIds(*store, 1), (std::vector<int64_t>{8641}));
  const auto all = store->Recent(8640);
  ASSERT_EQ(all.size(), 8640u);
  EXPECT_EQ(all.front()->id, 2);
  EXPECT_EQ(all.back()->id, 8641);
}

TEST_F(StoreTest, RecentBounds) {
  auto store = Store::New(5);
  ASSERT_TRUE(store->Rotate(path_));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->Append(makeEvent("general", i)));
  const std::vector<int64_t> all = {1, 2, 3};
  EXPECT_EQ(recentIds(*store, 0), all);
  EXPECT_EQ(recentIds(*store, -1), all);
  EXPECT_EQ(recentIds(*store, 4), all);
  EXPECT_EQ(recentIds(*store, 2), (std::vector<int64_t>{2, 3}));
}

TEST_F(StoreTest, SeedingContinuesAnExistingFile) {
  std::string text;
  for (int64_t id = 1; id <= 5; ++id) {
    text += lineWithId(id) + "\n";
    if (id == 3) text += "{\"id\":77,broken\n";
  }
  ASSERT_EQ(platform::MkdirAll(dir_.Join("data"), 0750), Ok());
  WriteFileOrDie(path_, text);

  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  EXPECT_EQ(store->Count(), 5);
  EXPECT_EQ(store->TotalCount(), 5);
  ASSERT_TRUE(store->Append(makeEvent("general", 6)));
  EXPECT_EQ(recentIds(*store, 1), (std::vector<int64_t>{6}));
  EXPECT_EQ(ReadFileOrEmpty(path_), text + lineWithId(6) + "\n");
}

TEST_F(StoreTest, SeedingTakesIdsAsTheyAre) {
  ASSERT_EQ(platform::MkdirAll(dir_.Join("data"), 0750), Ok());
  WriteFileOrDie(path_, lineWithId(3) + "\n" + lineWithId(9) + "\n" + lineWithId(4) + "\n");
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  EXPECT_EQ(recentIds(*store, 3), (std::vector<int64_t>{3, 9, 4}));
  EXPECT_EQ(store->TotalCount(), 9);
  ASSERT_TRUE(store->Append(makeEvent("general")));
  EXPECT_EQ(recentIds(*store, 1), (std::vector<int64_t>{10}));
}

// The next id follows the largest id of the whole file, also where that id
// stands before the ring's events: a larger id in the first member, in a
// later member whose name folds to "id" (the last one wins), in an escaped
// name, or no id at all (0) beside negative ids.
TEST_F(StoreTest, SeedingFindsTheLargestIdBeforeTheRing) {
  const std::string head = R"({"id":)";
  const std::string rest = R"(,"timestamp":"2026-06-24T08:00:00Z","device_ip":"d","command":"c","success":true)";
  const struct {
    const char* name;
    std::vector<std::string> before;  // lines before the ring's two events (ids 5 and 6)
    int64_t total;
  } cases[] = {
      {"ascending", {lineWithId(1), lineWithId(2)}, 6},
      {"larger first member", {lineWithId(1), lineWithId(70), lineWithId(3)}, 70},
      {"larger later member", {head + "2" + rest + R"(,"ID":80})"}, 80},
      {"escaped name", {head + "2" + rest + R"(,"\u0069d":81})"}, 81},
      {"a name in the data only", {head + "2" + rest + R"(,"data":{"id":"99"}})"}, 6},
      {"broken line with a large id", {head + "90" + rest}, 6},
      {"members in another order", {R"({"success":true,"id":95})"}, 95},
      {"id as text", {R"({"id":"97"})"}, 6},
      {"blank and null lines", {"", "null", "   "}, 6},
      {"nineteen digits", {head + "1000000000000000000" + rest + "}"}, 1000000000000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string& line : c.before) text += line + "\n";
    text += lineWithId(5) + "\n" + lineWithId(6) + "\n";
    ASSERT_EQ(platform::MkdirAll(dir_.Join("data"), 0750), Ok());
    WriteFileOrDie(path_, text);
    auto store = Store::New(2);
    ASSERT_TRUE(store->Rotate(path_));
    EXPECT_EQ(recentIds(*store, 0), (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(store->TotalCount(), c.total);
  }
  // Ids below zero only: an event without an id member counts as 0.
  WriteFileOrDie(path_, R"({"timestamp":"2026-06-24T08:00:00Z"})"
                        "\n" +
                            lineWithId(-7) + "\n" + lineWithId(-6) + "\n");
  auto store = Store::New(2);
  ASSERT_TRUE(store->Rotate(path_));
  EXPECT_EQ(store->TotalCount(), 0);
  ASSERT_TRUE(store->Append(makeEvent("general")));
  EXPECT_EQ(recentIds(*store, 1), (std::vector<int64_t>{1}));
}

// A file large enough to be read as two halves finds its largest id in
// either half.
TEST_F(StoreTest, SeedingFindsTheLargestIdInALargeFile) {
  ASSERT_EQ(platform::MkdirAll(dir_.Join("data"), 0750), Ok());
  std::string text;
  int64_t id = 0;
  while (text.size() < (20u << 20)) text += lineWithId(++id) + "\n";
  const std::string tail = lineWithId(id + 1) + "\n";
  for (const size_t at : {size_t{0}, text.size() / 2 + 100, text.size() - 100}) {
    std::string file = text;
    const size_t line_start = file.rfind('\n', at) == std::string::npos ? 0 : file.rfind('\n', at) + 1;
    file.insert(line_start, lineWithId(id * 10) + "\n");
    WriteFileOrDie(path_, file + tail);
    auto store = Store::New(4);
    ASSERT_TRUE(store->Rotate(path_));
    EXPECT_EQ(store->TotalCount(), id * 10) << "at " << at;
  }
}

TEST_F(StoreTest, TheLargestIdDoesNotOverflow) {
  ASSERT_EQ(platform::MkdirAll(dir_.Join("data"), 0750), Ok());
  WriteFileOrDie(path_, lineWithId(std::numeric_limits<int64_t>::max()) + "\n");
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  EXPECT_EQ(store->TotalCount(), std::numeric_limits<int64_t>::max() - 1);
  ASSERT_TRUE(store->Append(makeEvent("general")));
  EXPECT_EQ(recentIds(*store, 1), (std::vector<int64_t>{std::numeric_limits<int64_t>::max()}));
}

TEST_F(StoreTest, SeedingKeepsTheLastCapacityEvents) {
  ASSERT_EQ(platform::MkdirAll(dir_.Join("data"), 0750), Ok());
  std::string text;
  for (int64_t id = 1; id <= 9000; ++id) text += lineWithId(id) + "\n";
  WriteFileOrDie(path_, text);
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  EXPECT_EQ(store->Count(), 8640);
  EXPECT_EQ(store->TotalCount(), 9000);
  const auto all = store->Recent(0);
  EXPECT_EQ(all.front()->id, 361);
  EXPECT_EQ(all.back()->id, 9000);
  EXPECT_EQ(all.back()->json, lineWithId(9000));
}

// A line over 1 MiB is skipped while seeding, like in every other reader.
TEST_F(StoreTest, SeedingSkipsOverLongLines) {
  ASSERT_EQ(platform::MkdirAll(dir_.Join("data"), 0750), Ok());
  WriteFileOrDie(path_, lineWithId(1) + "\n" + std::string(kMaxLineBytes + 10, 'z') + "\n" +
                            lineWithId(2) + "\n");
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  EXPECT_EQ(recentIds(*store, 0), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(store->TotalCount(), 2);
}

TEST_F(StoreTest, RotateToNothingDetachesAndEmptiesTheRing) {
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  ASSERT_TRUE(store->Append(makeEvent("general")));
  const std::string before = ReadFileOrEmpty(path_);
  ASSERT_TRUE(store->Rotate(""));
  EXPECT_EQ(store->FilePath(), "");
  EXPECT_EQ(store->Count(), 0);
  EXPECT_EQ(store->TotalCount(), 0);
  EXPECT_EQ(ReadFileOrEmpty(path_), before);
  EXPECT_FALSE(store->Append(makeEvent("general")));

  // Back onto the same file: the ring is rebuilt from it.
  ASSERT_TRUE(store->Rotate(path_));
  EXPECT_EQ(store->Count(), 1);
}

TEST_F(StoreTest, RotateFailuresLeaveTheStoreDetached) {
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  ASSERT_TRUE(store->Append(makeEvent("general")));

  // A file where the data directory should be.
  WriteFileOrDie(dir_.Join("blocker"), "");
  Status s = store->Rotate(dir_.Join("blocker/events.jsonl"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create data directory: mkdir " + dir_.Join("blocker") + ": not a directory");
  EXPECT_EQ(store->FilePath(), "");
  EXPECT_EQ(store->Count(), 0);

  // A directory where the file should be.
  ASSERT_EQ(platform::MkdirAll(dir_.Join("data/isdir"), 0750), Ok());
  s = store->Rotate(dir_.Join("data/isdir"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open events file: open " + dir_.Join("data/isdir") + ": is a directory");
  EXPECT_EQ(store->FilePath(), "");
  EXPECT_FALSE(store->Append(makeEvent("general")));
}

// A write that fails leaves the event in the ring and waiting; the next
// append that the disk takes writes it first, then offers both in id order.
TEST_F(StoreTest, AFailedWriteWaitsAndGoesFirstOnceTheDiskTakesLines) {
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  auto sub = store->Subscribe(4);

  // Cap the file size so the write fails; restore it afterwards.
  limitFileSizeOrSkip(0);
  if (IsSkipped() || HasFatalFailure()) return;
  Status s = store->Append(makeEvent("general"));
  ASSERT_EQ(platform::RestoreFileSizeLimit(), Ok());

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write event: write " + path_ + ": file too large");
  // The status shows the failure until a write succeeds.
  EXPECT_EQ(store->StorageError(), "write event: write " + path_ + ": file too large");
  EXPECT_EQ(store->WriteBacklog().waiting, 1u);
  EXPECT_EQ(store->Count(), 1);
  EXPECT_EQ(store->TotalCount(), 1);
  StoredEventPtr out;
  EXPECT_EQ(sub.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kTimedOut);
  EXPECT_EQ(ReadFileOrEmpty(path_), "");

  ASSERT_TRUE(store->Append(makeEvent("general")));
  EXPECT_EQ(store->StorageError(), "");
  EXPECT_EQ(store->WriteBacklog().waiting, 0u);
  std::string expected;
  for (int64_t id = 1; id <= 2; ++id) {
    ASSERT_EQ(sub.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kItem);
    EXPECT_EQ(out->id, id);
    expected += out->json + "\n";
  }
  EXPECT_EQ(ReadFileOrEmpty(path_), expected);
}

// A full disk, played by the file size limit: the disk takes the first
// lines, then none for a while, then all again. Nothing torn stays in the
// file, every event is written once, ids in order, and each poll's batch
// reaches the hook once its lines are in the file.
TEST_F(StoreTest, AFullDiskLosesNothingThatWaits) {
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  std::vector<int64_t> hooked;
  store->SetAppendHook([&hooked](std::span<const StoredEventPtr> events) {
    for (const StoredEventPtr& e : events) hooked.push_back(e->id);
  });
  const std::vector<Event> poll = {makeEvent("general", 1), makeEvent("product_settings", 2),
                                   makeEvent("counters", 3)};
  ASSERT_TRUE(store->AppendPoll(poll));
  const uint64_t full_at = ReadFileOrEmpty(path_).size() + 100;  // part of one more line
  limitFileSizeOrSkip(full_at);
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<std::string> failures;
  for (int i = 0; i < 4; ++i) {
    Status s = store->AppendPoll(poll);
    if (!s) failures.push_back(s.error().message());
  }
  const std::string while_full = ReadFileOrEmpty(path_);
  const Store::Backlog backlog = store->WriteBacklog();
  ASSERT_EQ(platform::RestoreFileSizeLimit(), Ok());

  EXPECT_EQ(failures.size(), 4u);
  // The disk took none of the second poll's lines whole: the part of the
  // first one that went out was cut off again.
  EXPECT_EQ(while_full.size(), full_at - 100);
  EXPECT_TRUE(while_full.ends_with("\n"));
  EXPECT_EQ(backlog.waiting, 12u);
  EXPECT_EQ(backlog.dropped, 0u);
  EXPECT_EQ(hooked, (std::vector<int64_t>{1, 2, 3}));

  ASSERT_TRUE(store->AppendPoll(poll));
  EXPECT_EQ(store->WriteBacklog().waiting, 0u);
  std::vector<int64_t> expected_ids;
  for (int64_t id = 1; id <= 18; ++id) expected_ids.push_back(id);
  EXPECT_EQ(hooked, expected_ids);
  // Every line of the file is whole and decodes; the ids run 1 to 18.
  const std::string content = ReadFileOrEmpty(path_);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 18);
  auto events = LoadJSONL(path_, 0);
  ASSERT_TRUE(events);
  std::vector<int64_t> ids;
  for (const Event& e : *events) ids.push_back(e.ID);
  EXPECT_EQ(ids, expected_ids);
}

// More events than the wait holds: the oldest are let go and counted; those
// kept are written in order once the disk takes lines again.
TEST_F(StoreTest, TheWaitIsBoundedByDroppingTheOldest) {
  auto store = Store::New(16);
  ASSERT_TRUE(store->Rotate(path_));
  limitFileSizeOrSkip(0);
  if (IsSkipped() || HasFatalFailure()) return;
  const int64_t appended = static_cast<int64_t>(kMaxWaitingEvents) + 5;
  for (int64_t i = 0; i < appended; ++i) (void)store->Append(makeEvent("general"));
  const Store::Backlog backlog = store->WriteBacklog();
  ASSERT_EQ(platform::RestoreFileSizeLimit(), Ok());
  EXPECT_EQ(backlog.waiting, kMaxWaitingEvents);
  EXPECT_EQ(backlog.dropped, 5u);

  // The next event joins the full wait too (one more let go) and all of it
  // is written.
  ASSERT_TRUE(store->Append(makeEvent("general")));
  EXPECT_EQ(store->WriteBacklog().dropped, 6u);
  auto events = LoadJSONL(path_, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), kMaxWaitingEvents);
  EXPECT_EQ(events->front().ID, 7);
  EXPECT_EQ(events->back().ID, appended + 1);
  for (size_t i = 1; i < events->size(); ++i) ASSERT_EQ((*events)[i].ID, (*events)[i - 1].ID + 1);
}

// An event file deleted or replaced while the store writes to it is noticed
// at the next append and made again at its path, so that no event goes
// into a file nobody can read any more.
TEST_F(StoreTest, ADeletedOrReplacedFileIsMadeAgainAtItsPath) {
  if (!testing::OpenFilesCanBeDeletedAndReplaced(dir_.path())) {
    GTEST_SKIP() << "this system keeps an open file's name after a delete or refuses to replace it";
  }
  auto store = Store::New();
  store->SetFileCheckInterval(std::chrono::nanoseconds::zero());
  ASSERT_TRUE(store->Rotate(path_));
  bool recreated = false;
  ASSERT_TRUE(store->Append(makeEvent("general", 1), &recreated));
  EXPECT_FALSE(recreated);

  ASSERT_TRUE(std::filesystem::remove(path_));
  ASSERT_TRUE(store->Append(makeEvent("general", 2), &recreated));
  EXPECT_TRUE(recreated);
  EXPECT_EQ(ReadFileOrEmpty(path_), lineWithId(2) + "\n");

  // Replaced by another file (renamed over it), which ends mid-line.
  const std::string other = dir_.Join("data/other.jsonl");
  WriteFileOrDie(other, lineWithId(7).substr(0, 10));
  std::error_code renamed;
  std::filesystem::rename(other, path_, renamed);
  ASSERT_FALSE(renamed) << renamed.message();
  recreated = false;
  ASSERT_TRUE(store->Append(makeEvent("general", 3), &recreated));
  EXPECT_TRUE(recreated);
  EXPECT_EQ(ReadFileOrEmpty(path_), lineWithId(7).substr(0, 10) + "\n" + lineWithId(3) + "\n");
  EXPECT_EQ(store->TotalCount(), 3);

  // The whole data directory gone and a file in its place: the write fails,
  // the status says so, and the next append after repair writes again.
  ASSERT_TRUE(std::filesystem::remove_all(dir_.Join("data")));
  WriteFileOrDie(dir_.Join("data"), "");
  Status failed = store->Append(makeEvent("general", 4));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("write event: create data directory: ")) << failed.error().message();
  EXPECT_EQ(store->StorageError(), failed.error().message());
  EXPECT_EQ(store->FilePath(), path_);
  EXPECT_EQ(store->WriteBacklog().waiting, 1u);
  ASSERT_TRUE(std::filesystem::remove(dir_.Join("data")));
  recreated = false;
  ASSERT_TRUE(store->Append(makeEvent("general", 5), &recreated));
  EXPECT_TRUE(recreated);
  EXPECT_EQ(store->StorageError(), "");
  // The event that waited goes first.
  EXPECT_EQ(ReadFileOrEmpty(path_), lineWithId(4) + "\n" + lineWithId(5) + "\n");

  // The file replaced by a directory: the events wait until it is gone.
  ASSERT_TRUE(std::filesystem::remove(path_));
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  failed = store->Append(makeEvent("general", 6));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "write event: open events file: open " + path_ + ": is a directory");
  ASSERT_TRUE(std::filesystem::remove(path_));
  ASSERT_TRUE(store->Append(makeEvent("general", 7)));
  EXPECT_EQ(ReadFileOrEmpty(path_), lineWithId(6) + "\n" + lineWithId(7) + "\n");
  expectMode(path_, 0600);
}

// A line cut short (by a write that failed part way, or by a crash) must not
// swallow the next line: the next append starts on a line of its own.
TEST_F(StoreTest, APartialLineDoesNotSwallowTheNext) {
  ASSERT_EQ(platform::MkdirAll(dir_.Join("data"), 0750), Ok());
  const std::string partial = lineWithId(1) + "\n" + lineWithId(2).substr(0, 20);
  WriteFileOrDie(path_, partial);
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  ASSERT_TRUE(store->Append(makeEvent("general", 3)));
  EXPECT_EQ(ReadFileOrEmpty(path_), partial + "\n" + store->Recent(1)[0]->json + "\n");

  // A write cut short by the file size limit.
  const uint64_t size = ReadFileOrEmpty(path_).size();
  limitFileSizeOrSkip(size + 10);
  if (IsSkipped() || HasFatalFailure()) return;
  Status s = store->Append(makeEvent("general", 4));
  ASSERT_EQ(platform::RestoreFileSizeLimit(), Ok());
  ASSERT_FALSE(s);

  // The part of the line that went out was cut off again.
  EXPECT_EQ(ReadFileOrEmpty(path_).size(), size);

  ASSERT_TRUE(store->Append(makeEvent("general", 5)));
  auto events = LoadJSONL(path_, 0);
  ASSERT_TRUE(events);
  std::vector<int64_t> ids;
  for (const Event& e : *events) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(store->TotalCount(), 4);
}

TEST_F(StoreTest, AFullSubscriberOnlyMissesEvents) {
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  auto slow = store->Subscribe(1);
  auto fast = store->Subscribe(16);
  StoredEventPtr out;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store->Append(makeEvent("general", i)));
  for (int64_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(fast.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kItem);
    EXPECT_EQ(out->id, id);
  }
  ASSERT_EQ(slow.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kItem);
  EXPECT_EQ(out->id, 1);
  EXPECT_EQ(slow.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kTimedOut);

  // With room again the slow subscriber receives the next event.
  ASSERT_TRUE(store->Append(makeEvent("general", 4)));
  ASSERT_EQ(slow.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kItem);
  EXPECT_EQ(out->id, 4);
  ASSERT_EQ(fast.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kItem);
  EXPECT_EQ(out->id, 4);
}

TEST_F(StoreTest, SubscriptionIdsAndUnsubscribe) {
  auto store = Store::New();
  auto first = store->Subscribe(0);
  EXPECT_EQ(first.id, 0);
  EXPECT_EQ(first.queue->capacity(), 64u);
  store->Unsubscribe(first.id);
  EXPECT_TRUE(first.queue->closed());
  auto second = store->Subscribe(128);
  EXPECT_EQ(second.id, 1);
  EXPECT_EQ(second.queue->capacity(), 128u);
  store->Unsubscribe(42);
  EXPECT_FALSE(second.queue->closed());

  ASSERT_TRUE(store->Rotate(path_));
  ASSERT_TRUE(store->Append(makeEvent("general")));
  StoredEventPtr out;
  EXPECT_EQ(first.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kClosed);
  EXPECT_EQ(second.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kItem);
}

TEST_F(StoreTest, CloseEndsStreamsAndDetaches) {
  auto store = Store::New();
  ASSERT_TRUE(store->Rotate(path_));
  ASSERT_TRUE(store->Append(makeEvent("general")));
  auto a = store->Subscribe(4);
  auto b = store->Subscribe(4);
  ASSERT_TRUE(store->Close());
  StoredEventPtr out;
  EXPECT_EQ(a.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kClosed);
  EXPECT_EQ(b.queue->Pop(&out, milliseconds(0)), EventQueue::PopResult::kClosed);
  EXPECT_EQ(store->FilePath(), "");
  EXPECT_EQ(store->Count(), 1);  // the ring survives
  Status s = store->Append(makeEvent("general"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no active data file: call Rotate before Append");
  EXPECT_TRUE(store->Close());
  auto c = store->Subscribe(4);
  EXPECT_EQ(c.id, 2);
}

// Appends from several threads never interleave within the file, and the
// ids follow the order of the lines.
TEST_F(StoreTest, ConcurrentAppendsKeepLinesWhole) {
  auto store = Store::New(100);
  ASSERT_TRUE(store->Rotate(path_));
  auto sub = store->Subscribe(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(store->Append(makeEvent("t" + std::to_string(t), i)));
        if (i % 50 == 0) (void)store->Recent(10);
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t expected = 0;
  ASSERT_TRUE(ForEachEvent(path_, [&](const Event& e) {
    EXPECT_EQ(e.ID, ++expected);
    return true;
  }));
  EXPECT_EQ(expected, 1200);
  EXPECT_EQ(store->TotalCount(), 1200);
}

}  // namespace
}  // namespace linetally::storage
