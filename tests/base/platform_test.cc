#include "internal/base/platform.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/temp_dir.h"

namespace linetally::platform {
namespace {

class PlatformFilesTest : public ::testing::Test {
 protected:
  static unsigned ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  testing::TempDir temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(PlatformFilesTest, MkdirAllCreatesAncestorsWithTheMode) {
  const std::string deep = JoinPath(JoinPath(dir_, "a"), "b/c");
  ASSERT_TRUE(MkdirAll(deep, 0750));
  EXPECT_EQ(ModeOf(deep), 0750u);
  EXPECT_EQ(ModeOf(JoinPath(dir_, "a")), 0750u);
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
  EXPECT_EQ(ModeOf(path), 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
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
  EXPECT_EQ(ModeOf(path), 0600u);

  auto missing = ReadFile(JoinPath(dir_, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + JoinPath(dir_, "nope") + ": no such file or directory");
}

TEST(PlatformTest, PathHelpers) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(DirName("/a/b/c.jsonl"), "/a/b");
  EXPECT_EQ(DirName("c.jsonl"), ".");
  EXPECT_EQ(DirName("/c"), "/");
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

TEST(PlatformTest, StartProcessReportsAMissingProgram) {
  EXPECT_FALSE(StartProcessWithLimit({"/nonexistent/program-xyz"}, std::chrono::seconds(1)));
  EXPECT_TRUE(StartProcessWithLimit({"true"}, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace linetally::platform
