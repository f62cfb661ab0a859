#include "internal/base/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/common/platform_testing.h"
#include "tests/common/temp_dir.h"

namespace linetally::platform {
namespace {

// The permission bits Stat reports for a path made with `mode`: Windows
// has none (who may open a file is in its access list; private_file_test.cc).
constexpr unsigned expectedMode(unsigned mode) {
#if defined(_WIN32)
  (void)mode;
  return 0;
#else
  return mode;
#endif
}

class PlatformFilesTest : public ::testing::Test {
 protected:
  static unsigned modeOf(const std::string& path) {
    Result<FileInfo> info = Stat(path);
    EXPECT_TRUE(info) << path;
    return info ? info->mode & 0777 : 0;
  }

  testing::TempDir temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(PlatformFilesTest, MkdirAllCreatesAncestorsWithTheMode) {
  const std::string deep = JoinPath(JoinPath(dir_, "a"), "b/c");
  ASSERT_TRUE(MkdirAll(deep, 0750));
  EXPECT_EQ(modeOf(deep), expectedMode(0750u));
  EXPECT_EQ(modeOf(JoinPath(dir_, "a")), expectedMode(0750u));
  EXPECT_TRUE(MkdirAll(deep, 0750));  // already there

  const std::string file = JoinPath(dir_, "plain");
  ASSERT_TRUE(WriteFileAtomic(file, "x", 0600));
  auto under_file = MkdirAll(JoinPath(file, "sub"), 0700);
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().message().find("not a directory"), std::string::npos);
}

TEST_F(PlatformFilesTest, WriteFileAtomicReplacesContentAndLeavesNoTemporary) {
  const std::string path = JoinPath(dir_, "state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "{}", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "{\n  \"x\": 1\n}", 0600));
  EXPECT_EQ(ReadFile(path).value(), "{\n  \"x\": 1\n}");
  EXPECT_EQ(modeOf(path), expectedMode(0600u));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

// Another program may hold the file open for a moment (a reader, a virus
// scanner); the replace waits for it rather than failing at once.
TEST_F(PlatformFilesTest, WriteFileAtomicReplacesAFileAReaderHoldsBriefly) {
  const std::string path = JoinPath(dir_, "state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  auto reader = File::OpenRead(path);
  ASSERT_TRUE(reader);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(reader->Close());
  });
  Status replaced = WriteFileAtomic(path, "new", 0600);
  closer.join();
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(ReadFile(path).value(), "new");
}

// A directory opens for reading, but not for writing, and reading it fails,
// with the same texts on every system.
TEST_F(PlatformFilesTest, ADirectoryIsNotAFile) {
  const std::string want_open = "open " + dir_ + ": is a directory";
  auto append = File::OpenAppend(dir_, 0600);
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().message(), want_open);
  auto create = File::Create(dir_, 0600);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message(), want_open);

  auto read = File::OpenRead(dir_);
  ASSERT_TRUE(read) << read.error().message();
  char buf[16];
  const std::string want_read = "read " + dir_ + ": is a directory";
  Result<size_t> at_position = read->Read(buf, sizeof(buf));
  ASSERT_FALSE(at_position);
  EXPECT_EQ(at_position.error().message(), want_read);
  Result<size_t> at_offset = read->ReadAt(buf, sizeof(buf), 0);
  ASSERT_FALSE(at_offset);
  EXPECT_EQ(at_offset.error().message(), want_read);
  auto whole = ReadFile(dir_);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), want_read);
}

TEST_F(PlatformFilesTest, FilesAppendReadAndReportMissingPaths) {
  const std::string path = JoinPath(dir_, "events.jsonl");
  {
    auto f = File::OpenAppend(path, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("one\n"));
    ASSERT_TRUE(f->Close());
    EXPECT_FALSE(f->is_open());
  }
  {
    auto f = File::OpenAppend(path, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("two\n"));
  }
  EXPECT_EQ(ReadFile(path).value(), "one\ntwo\n");
  EXPECT_EQ(modeOf(path), expectedMode(0600u));

  auto missing = ReadFile(JoinPath(dir_, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + JoinPath(dir_, "nope") + ": no such file or directory");
}

// An append handle cut back to a line's end goes on appending there, and
// the flushes of its data and of its directory succeed on a regular file.
TEST_F(PlatformFilesTest, AnAppendedFileIsCutBackAndFlushed) {
  const std::string path = JoinPath(dir_, "events.jsonl");
  auto f = File::OpenAppend(path, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("one\ntw"));
  ASSERT_EQ(f->Truncate(4), Ok());
  EXPECT_EQ(f->Size().value(), 4);
  ASSERT_TRUE(f->Write("two\n"));
  ASSERT_EQ(f->SyncData(), Ok());
  ASSERT_EQ(SyncDir(dir_), Ok());
  EXPECT_EQ(ReadFile(path).value(), "one\ntwo\n");

  Status missing = SyncDir(JoinPath(dir_, "nope"));
#if defined(_WIN32)
  EXPECT_EQ(missing, Ok());
#else
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
#endif
}

TEST_F(PlatformFilesTest, ReadAtSizeSeekAndGatherWrite) {
  const std::string path = JoinPath(dir_, "data");
  {
    auto f = File::Create(path, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write2("0123", "456789\n"));
    EXPECT_EQ(f->Size().value(), 11);
    ASSERT_TRUE(f->Sync());
  }
  auto f = File::OpenRead(path);
  ASSERT_TRUE(f);
  char buf[16] = {};
  EXPECT_EQ(f->ReadAt(buf, 3, 9).value(), 2u);  // only two bytes left there
  EXPECT_EQ(std::string(buf, 2), "9\n");
  EXPECT_EQ(f->ReadAt(buf, 4, 11).value(), 0u);
  ASSERT_TRUE(f->Seek(4));
  EXPECT_EQ(f->Read(buf, 3).value(), 3u);
  EXPECT_EQ(std::string(buf, 3), "456");

  // Create empties an existing file.
  ASSERT_TRUE(File::Create(path, 0600));
  EXPECT_EQ(Stat(path).value().size, 0);
  EXPECT_TRUE(Stat(path).value().regular);
  EXPECT_TRUE(Stat(dir_).value().directory);
}

TEST_F(PlatformFilesTest, IdentityChangesWhenTheFileIsReplaced) {
  const std::string path = JoinPath(dir_, "events.jsonl");
  auto open = File::OpenAppend(path, 0600);
  ASSERT_TRUE(open);
  const FileIdentity first = open->Identity().value();
  EXPECT_EQ(IdentityOf(path).value(), first);

  // Replaced by a rename, and deleted then made again: a new file each time.
#if defined(_WIN32)
  // Windows refuses to rename over a file that is open (the program never
  // replaces an open file: the registry is read whole and closed).
  ASSERT_TRUE(open->Close());
#endif
  ASSERT_TRUE(WriteFileAtomic(path, "new\n", 0600));
  const FileIdentity replaced = IdentityOf(path).value();
  EXPECT_NE(replaced, first);
#if !defined(_WIN32)
  EXPECT_EQ(open->Identity().value(), first);
#endif
  auto second = File::OpenAppend(path, 0600);
  ASSERT_TRUE(second);
#if defined(_WIN32)
  // A file deleted while a handle is open stays until that handle closes
  // on older Windows (and under wine), so the name would still be the old file.
  ASSERT_TRUE(second->Close());
#endif
  ASSERT_TRUE(RemoveFile(path));
  ASSERT_TRUE(RemoveFile(path));  // already gone: not an error
  ASSERT_TRUE(File::OpenAppend(path, 0600));
  EXPECT_NE(IdentityOf(path).value(), replaced);

  EXPECT_TRUE(IsNotFound(IdentityOf(JoinPath(dir_, "nope")).error()));
}

TEST(PlatformTest, MakeTempDirMakesANewDirectoryEachTime) {
  Result<std::string> a = MakeTempDir("platform-test-");
  Result<std::string> b = MakeTempDir("platform-test-");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(Stat(*a).value().directory);
  std::filesystem::remove_all(*a);
  std::filesystem::remove_all(*b);
}

TEST(PlatformTest, PathHelpers) {
#if defined(_WIN32)
  EXPECT_EQ(JoinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(JoinPath("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(JoinPath("C:\\a/", "b"), "C:\\a/b");
  EXPECT_EQ(DirName("C:\\a\\b\\c.jsonl"), "C:\\a\\b");
  EXPECT_EQ(DirName("C:/a/b/c.jsonl"), "C:/a/b");
  EXPECT_EQ(DirName("c.jsonl"), ".");
#else
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(DirName("/a/b/c.jsonl"), "/a/b");
  EXPECT_EQ(DirName("c.jsonl"), ".");
  EXPECT_EQ(DirName("/c"), "/");
#endif
}

TEST(PlatformTest, RandomBytesDiffer) {
  uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16), std::string(reinterpret_cast<char*>(b), 16));
}

TEST(PlatformTest, LoopbackInterfaceIsListedWithItsFlag) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list);
  bool found_loopback = false;
  for (const auto& iface : *list) {
    for (const auto& addr : iface.addresses) {
      if (addr.size() == 4 && addr[0] == 127) {
        EXPECT_TRUE(iface.loopback) << iface.name;
        found_loopback = true;
      }
    }
  }
  EXPECT_TRUE(found_loopback);
}

TEST(PlatformTest, AddressesParseAndLocalhostResolves) {
  const struct {
    const char* text;
    std::vector<uint8_t> bytes;  // empty: not an address
  } cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"192.168.1.300", {}},
      {"localhost", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<uint8_t>> parsed = ParseIPAddress(c.text);
    if (c.bytes.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      EXPECT_EQ(parsed, c.bytes) << c.text;
    }
  }
  Result<std::vector<HostAddress>> found = LookupHost("localhost");
  ASSERT_TRUE(found) << found.error().message();
  bool loopback = false;
  for (const HostAddress& a : *found) {
    loopback |= a.bytes == std::vector<uint8_t>{127, 0, 0, 1} || (a.bytes.size() == 16 && a.bytes[15] == 1);
  }
  EXPECT_TRUE(loopback);
}

// The calendar fields read as a UTC time (days from the civil date).
int64_t fieldsAsSeconds(const std::tm& t) {
  int64_t y = t.tm_year + 1900;
  const int64_t m = t.tm_mon + 1;
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

TEST(PlatformTest, CalendarFieldsInUtc) {
  const std::tm t = UtcTime(951782400 + 3661);  // 2000-02-29 01:01:01 UTC
  EXPECT_EQ(t.tm_year, 100);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_hour, 1);
  EXPECT_EQ(t.tm_min, 1);
  EXPECT_EQ(t.tm_sec, 1);
  // The local offset is what separates the local fields from the UTC ones.
  for (int64_t when : {int64_t{951782400}, int64_t{1700000000}, int64_t{1720000000}}) {
    EXPECT_EQ(fieldsAsSeconds(LocalTime(when)) - when, LocalUtcOffset(when)) << when;
    EXPECT_EQ(fieldsAsSeconds(UtcTime(when)), when);
  }
}

// Every field, before 1970 as after it, on every system.
TEST(PlatformTest, CalendarFieldsInUtcBeforeAndAfter1970) {
  const struct {
    int64_t when;
    int year, mon, mday, hour, min, sec, wday, yday;
  } cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 0},          // 1970-01-01 Thursday
      {-1, 69, 11, 31, 23, 59, 59, 3, 364},  // 1969-12-31 23:59:59 Wednesday
      {-86400, 69, 11, 31, 0, 0, 0, 3, 364},
      {-86401, 69, 11, 30, 23, 59, 59, 2, 363},
      {-2208988800, 0, 0, 1, 0, 0, 0, 1, 0},           // 1900-01-01 Monday
      {-2203891200, 0, 2, 1, 0, 0, 0, 4, 59},          // 1900-03-01: 1900 is no leap year
      {-11644473600, -299, 0, 1, 0, 0, 0, 1, 0},       // 1601-01-01 Monday
      {-62135596800, -1899, 0, 1, 0, 0, 0, 1, 0},      // 0001-01-01 Monday
      {951782400 + 3661, 100, 1, 29, 1, 1, 1, 2, 59},  // 2000-02-29 Tuesday
      {4102444799, 199, 11, 31, 23, 59, 59, 4, 364},   // 2099-12-31 Thursday
      {33292598400, 1125, 0, 1, 0, 0, 0, 6, 0},        // 3025-01-01 Saturday
  };
  for (const auto& c : cases) {
    const std::tm t = UtcTime(c.when);
    EXPECT_EQ(t.tm_year, c.year) << c.when;
    EXPECT_EQ(t.tm_mon, c.mon) << c.when;
    EXPECT_EQ(t.tm_mday, c.mday) << c.when;
    EXPECT_EQ(t.tm_hour, c.hour) << c.when;
    EXPECT_EQ(t.tm_min, c.min) << c.when;
    EXPECT_EQ(t.tm_sec, c.sec) << c.when;
    EXPECT_EQ(t.tm_wday, c.wday) << c.when;
    EXPECT_EQ(t.tm_yday, c.yday) << c.when;
    EXPECT_EQ(fieldsAsSeconds(t), c.when);
  }
}

// A zone set through TZ applies to the local calendar at once, with its
// daylight-saving dates, on every system; the zone before is put back.
TEST(PlatformTest, LocalTimeFollowsTheZoneRuleInTZ) {
  const std::optional<std::string> before = GetEnv("TZ");
  struct Case {
    const char* zone;
    int64_t when;
    int32_t offset;
    int hour;  // local
    int isdst;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774745999, 3600, 1, 0},   // 2026-03-29T00:59:59Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000, 7200, 3, 1},   // 2026-03-29T01:00:00Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782327440, 7200, 20, 1},  // 2026-06-24T18:57:20Z
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1775318400, 36000, 2, 0},  // 2026-04-04T16:00:00Z
      {"<+0530>-5:30", 1780272000, 19800, 5, 0},                  // 2026-06-01T00:00:00Z
      {"UTC0", 1780272000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetTimeZone(c.zone));
    EXPECT_EQ(LocalUtcOffset(c.when), c.offset) << c.zone << " at " << c.when;
    const std::tm local = LocalTime(c.when);
    EXPECT_EQ(local.tm_hour, c.hour) << c.zone << " at " << c.when;
    EXPECT_EQ(local.tm_isdst, c.isdst) << c.zone << " at " << c.when;
  }
  ASSERT_TRUE(SetTimeZone(before));
}

TEST(PlatformTest, SpawnedChildIsWaitedForStoppedAndKilled) {
#if defined(_WIN32)
  GTEST_SKIP() << "the children are POSIX shell commands";
#endif
  File read_end, write_end;
  ASSERT_TRUE(MakePipe(&read_end, &write_end));
  Result<int> echo = Spawn({"sh", "-c", "echo hello; exit 3"}, {-1, write_end.fd(), -1});
  ASSERT_TRUE(echo);
  ASSERT_TRUE(write_end.Close());
  std::string out;
  char buf[64];
  for (;;) {
    Result<size_t> n = read_end.Read(buf, sizeof(buf));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(WaitProcess(*echo, std::chrono::seconds(10)).value(), std::optional<int>(3));

  // A stop request ends a child that takes the default action; a kill ends
  // any child.
  Result<int> sleeper = Spawn({"sleep", "30"}, {-1, -1, -1});
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(WaitProcess(*sleeper, std::chrono::milliseconds(0)).value(), std::nullopt);
  ASSERT_TRUE(StopProcess(*sleeper));
  EXPECT_EQ(WaitProcess(*sleeper, std::chrono::seconds(10)).value(), std::optional<int>(128 + 15));
  Result<int> stubborn = Spawn({"sh", "-c", "trap '' TERM; sleep 30"}, {-1, -1, -1});
  ASSERT_TRUE(stubborn);
  ASSERT_TRUE(KillProcess(*stubborn));
  EXPECT_EQ(WaitProcess(*stubborn, std::chrono::seconds(10)).value(), std::optional<int>(128 + 9));
}

TEST(PlatformTest, StartProcessReportsAMissingProgram) {
  EXPECT_FALSE(StartProcessWithLimit({"/nonexistent/program-xyz"}, std::chrono::seconds(1)));
#if defined(_WIN32)
  EXPECT_TRUE(StartProcessWithLimit({"cmd", "/c", "exit", "0"}, std::chrono::seconds(1)));
#else
  EXPECT_TRUE(StartProcessWithLimit({"true"}, std::chrono::seconds(1)));
#endif
}

}  // namespace
}  // namespace linetally::platform
