// Files and folders the program makes with a private mode (secrets, the
// session registry, event files, the lock, the state folder) can be opened
// by this user alone, even in a folder that lets every user read what it
// holds, as %ProgramData% does on Windows; and a file a person put there
// keeps its permissions until the program replaces it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/platform_testing.h"
#include "tests/common/temp_dir.h"

namespace linetally::platform {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

class PrivateFileTest : public ::testing::Test {
 protected:
  // A folder that lets everyone read what is made in it, and a check that
  // it does: a file made there by another program is readable by others.
  void SetUp() override {
    ASSERT_TRUE(LetEveryoneRead(dir_));
    const std::string by_hand = JoinPath(dir_, "by-hand.txt");
    testing::WriteFileOrDie(by_hand, "x");
    ASSERT_TRUE(LetEveryoneRead(by_hand));
    Result<FileAccess> access = ReadFileAccess(by_hand);
    ASSERT_TRUE(access) << access.error().message();
    ASSERT_FALSE(access->others.empty()) << "the folder keeps its files private: nothing to show";
  }

  // Expects that nobody but this user (and, on Windows, SYSTEM and the
  // Administrators) may open `path`.
  static void expectPrivate(const std::string& path, const std::string& label) {
    Result<FileAccess> access = ReadFileAccess(path);
    ASSERT_TRUE(access) << label << ": " << access.error().message();
    EXPECT_EQ(joined(access->others), "") << label;
    EXPECT_TRUE(access->user_allowed) << label;
    EXPECT_FALSE(access->inherited) << label;
    // Where the list comes back as it was given, the folder's entries are
    // kept out of it for good, not only left out when it was made.
    if (access->administrators_allowed) {
      EXPECT_TRUE(access->protected_list) << label;
    }
#if defined(_WIN32)
    Status checked = CheckPrivateFile(path);
    EXPECT_TRUE(checked) << label << ": " << checked.error().message();
#endif
  }

  testing::TempDir temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(PrivateFileTest, EachWayOfMakingAFileWithAPrivateModeKeepsItToThisUser) {
  struct Case {
    const char* label;
    std::function<Status(const std::string& path)> make;
    const char* content;
    bool want_private;
  };
  const Case cases[] = {
      {"secret written whole",
       [](const std::string& path) { return WriteSecretFile(path, "s3cret\n"); }, "s3cret\n", true},
      {"private file written whole",
       [](const std::string& path) { return WriteFileAtomic(path, "state\n", 0600); }, "state\n",
       true},
      {"file created",
       [](const std::string& path) -> Status {
         Result<File> file = File::Create(path, 0600);
         if (!file) return Fail(file.error());
         return file->Write("created\n");
       },
       "created\n", true},
      {"file appended to",
       [](const std::string& path) -> Status {
         Result<File> file = File::OpenAppend(path, 0600);
         if (!file) return Fail(file.error());
         return file->Write("appended\n");
       },
       "appended\n", true},
      {"lock taken",
       [](const std::string& path) -> Status {
         Result<FileLock> lock = TryLockFile(path, 0600, "4242\n");
         if (!lock) return Fail(lock.error());
         if (!lock->taken) return Fail("lock not taken");
         return Ok();
       },
       "4242\n", true},
      // A mode for everyone keeps the folder's permissions, as it always did.
      {"shared file written whole",
       [](const std::string& path) { return WriteFileAtomic(path, "shared\n", 0644); }, "shared\n",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = JoinPath(dir_, "file-" + std::to_string(n++));
    Status made = c.make(path);
    ASSERT_TRUE(made) << c.label << ": " << made.error().message();
    EXPECT_EQ(ReadFile(path).value_or("unreadable"), c.content) << c.label;
    if (c.want_private) {
      expectPrivate(path, c.label);
    } else {
      EXPECT_NE(joined(ReadFileAccess(path).value().others), "") << c.label;
    }
  }
}

// The program appends to a file that is there already without changing who
// may read it (the mode applies to a new file only); when it replaces the
// file with a secret, the new file is private whatever the old one allowed.
TEST_F(PrivateFileTest, AFileMadeByHandKeepsItsPermissionsUntilTheProgramReplacesIt) {
  const std::string path = JoinPath(dir_, "webhook-secret.txt");
  testing::WriteFileOrDie(path, "by hand\n");
  ASSERT_TRUE(LetEveryoneRead(path));
  const std::vector<std::string> before = ReadFileAccess(path).value().others;
  ASSERT_FALSE(before.empty());

  {
    Result<File> file = File::OpenAppend(path, 0600);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->Write("appended\n"));
  }
  EXPECT_EQ(ReadFile(path).value_or(""), "by hand\nappended\n");
  EXPECT_EQ(ReadFileAccess(path).value().others, before);

  ASSERT_TRUE(WriteSecretFile(path, "new secret\n"));
  EXPECT_EQ(ReadFile(path).value_or(""), "new secret\n");
  expectPrivate(path, "replaced");
}

// A private folder, as the service's state folder under %ProgramData%, lets
// nobody else read what it holds or put files in it; its list is passed on
// to what is made in it later. A folder that is there already is left as
// it is.
TEST_F(PrivateFileTest, FoldersMadeWithAPrivateModeAreThisUsersAlone) {
  const std::string state = JoinPath(dir_, "Tessaline");
  const std::string deeper = JoinPath(state, "linetally");
  ASSERT_TRUE(MkdirAll(deeper, 0700));
  expectPrivate(state, "ancestor made");
  expectPrivate(deeper, "folder made");

  const std::string log = JoinPath(deeper, "linetally.log");
  ASSERT_TRUE(WriteFileAtomic(log, "started\n", 0640));
  // Where access lists are kept as given, a file made there without a
  // private mode takes the folder's list (wine makes it from the mode).
  if (ReadFileAccess(deeper).value().administrators_allowed) {
    EXPECT_EQ(joined(ReadFileAccess(log).value().others), "");
  }

  const std::vector<std::string> before = ReadFileAccess(dir_).value().others;
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(MkdirAll(dir_, 0700));
  EXPECT_EQ(ReadFileAccess(dir_).value().others, before);

  const std::string shared = JoinPath(dir_, "shared");
  ASSERT_TRUE(MkdirAll(shared, 0755));
  EXPECT_NE(joined(ReadFileAccess(shared).value().others), "");
}

// What the user is shown when a file meant to be private is not.
TEST_F(PrivateFileTest, TheCheckSaysWhoElseCouldReadTheFile) {
#if !defined(_WIN32)
  GTEST_SKIP() << "on POSIX the mode alone tells";
#endif
  const std::string path = JoinPath(dir_, "by-hand.txt");
  Status checked = CheckPrivateFile(path);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "Everyone can open it as well, so other users of this computer could read it");
}

}  // namespace
}  // namespace linetally::platform
