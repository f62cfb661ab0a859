// The record file: records written through the book read back as written,
// the chain tells a line edited or removed by hand (and says which), a half
// line left by a crash is skipped and the next record starts a line of its
// own, and a correction must name a check that exists.

#include "internal/verification/check_file.h"

#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "internal/verification/check_book.h"
#include "tests/common/fake_clock.h"
#include "tests/common/files.h"
#include "tests/common/platform_testing.h"
#include "tests/common/temp_dir.h"

namespace linetally::verification {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

constexpr int64_t kStart = 1782327440;  // 2026-06-24T18:57:20Z

// Each test gets a fresh temporary directory, a fake clock at kStart and one session whose record
// file lies in that directory. clock_ is declared before book_, so it already exists when book_ is
// built with its address.
class CheckFileTest : public ::testing::Test {
 protected:
  CheckFileTest() : book_(&clock_) {
    session_.id = "dev-0a1b2c3d";
    session_.type = "iq4";
    session_.connected_at = Time{kStart, 0, 0};
    session_.check_file = CheckFilePath(dir_.Join("events-dev-0a1b2c3d.jsonl"));
  }

  // detected sets both the stainless piece and passed, so check(false, ...) is a failed check. The
  // device reading is dated four seconds before now_.
  CheckRecord check(bool detected, const std::string& who) {
    CheckRecord r;
    r.pieces = {{"ferrous", 2.5, true}, {"stainless", 3.5, detected}};
    r.passed = detected;
    r.who = who;
    r.device_type = "iq4";
    r.device = DeviceReading{Time{now_ - 4, 0, 0}, "1200", "7", "", "", ""};
    return r;
  }

  // Writes three checks a minute apart; the file's bytes.
  std::string writeThree() {
    // With i != 1, records 1 and 3 pass and record 2 is the only fail, which the edit cases below
    // rely on.
    for (int i = 0; i < 3; ++i) {
      now_ += 60;
      tick();
      auto written = book_.Append(session_, check(i != 1, "AB"));
      EXPECT_TRUE(written) << written.error().text;
    }
    return fileContents();
  }

  std::string fileContents() {
    Result<std::string> bytes = platform::ReadFile(session_.check_file);
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
  }

  // Moves the clock to `now_`.
  void tick() { clock_.Advance(std::chrono::seconds(now_ - clock_.WallNow().seconds)); }

  TempDir dir_;
  int64_t now_ = kStart;
  testing::FakeClock clock_{Time{kStart, 0, 0}};
  CheckBook book_;
  SessionRef session_;
};

TEST_F(CheckFileTest, FileSitsBesideTheEventFile) {
  // A leading events- in the file name becomes checks-, while a name without it gets checks- put
  // in front. The directory is kept with either separator.
  EXPECT_EQ(CheckFilePath("/s/data/events-dev-0a1b2c3d.jsonl"),
            "/s/data/checks-dev-0a1b2c3d.jsonl");
  EXPECT_EQ(CheckFilePath("events-dev-0a1b2c3d.jsonl"), "checks-dev-0a1b2c3d.jsonl");
  EXPECT_EQ(CheckFilePath("C:\\ProgramData\\data\\events-dev-0a1b2c3d.jsonl"),
            "C:\\ProgramData\\data\\checks-dev-0a1b2c3d.jsonl");
  EXPECT_EQ(CheckFilePath("/s/data/dev-0a1b2c3d.jsonl"), "/s/data/checks-dev-0a1b2c3d.jsonl");
}

TEST_F(CheckFileTest, RecordsReadBackAsWrittenWithAnIntactChain) {
  writeThree();
  Result<CheckLog> log = book_.Read(session_);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->records.size(), 3u);
  EXPECT_EQ(log->integrity.Text(), "chain intact, 3 records");
  // The first record chains from a start value made from the session id, which is why the same
  // file read under another id does not chain.
  EXPECT_EQ(log->records[0].prev, ChainStart("dev-0a1b2c3d"));
  for (int i = 0; i < 3; ++i) {
    const CheckRecord& r = log->records[i];
    EXPECT_EQ(r.seq, i + 1);
    // Record i+1 was written 60 s × (i+1) after kStart, so the third is stamped kStart + 180.
    EXPECT_EQ(r.time, (Time{kStart + 60 * (i + 1), 0, 0}));
    EXPECT_EQ(r.session, "dev-0a1b2c3d");
    CheckRecord expected = check(i != 1, "AB");
    EXPECT_EQ(r.pieces, expected.pieces);
    EXPECT_EQ(r.passed, i != 1);
    ASSERT_TRUE(r.device);
    EXPECT_EQ(r.device->poll_time, (Time{kStart + 60 * (i + 1) - 4, 0, 0}));
    EXPECT_EQ(r.device->accept_count, "1200");
    EXPECT_EQ(r.device->reject_count, "7");
  }
  // Written again, a record gives back its line byte for byte.
  std::string again;
  // Serialising the parsed record again must reproduce its line in the file exactly.
  AppendRecordJSON(&again, log->records[1]);
  std::string contents = fileContents();
  EXPECT_NE(contents.find(again + "\n"), std::string::npos);
}

TEST_F(CheckFileTest, EditedOrRemovedLineIsReported) {
  const std::string original = writeThree();
  const size_t second = original.find('\n') + 1;
  const size_t third = original.find('\n', second) + 1;
  struct Case {
    const char* what;
    std::string bytes;
    const char* text;
  };
  std::string fail_to_pass = original;
  fail_to_pass.replace(fail_to_pass.find("\"outcome\":\"fail\""), 16, "\"outcome\":\"pass\"");
  std::string other_name = original;
  other_name.replace(other_name.find("\"who\":\"AB\""), 10, "\"who\":\"CD\"");
  const Case cases[] = {
      {"outcome of line 2 changed", fail_to_pass, "record changed after it was written: line 2"},
      {"name on line 1 changed", other_name, "record changed after it was written: line 1"},
      {"line 2 removed", original.substr(0, second) + original.substr(third),
       "record changed after it was written: line 1"},
      {"line 1 removed", original.substr(second), "record changed after it was written: line 1"},
      {"untouched", original, "chain intact, 3 records"},
  };
  for (const Case& c : cases) {
    CheckLog log = ParseCheckLog(c.bytes, "dev-0a1b2c3d");
    EXPECT_EQ(log.integrity.Text(), c.text) << c.what;
  }
  // The same file from another session does not chain either.
  EXPECT_FALSE(ParseCheckLog(original, "dev-ffffffff").integrity.intact());
}

TEST_F(CheckFileTest, HalfLineFromACrashIsSkippedAndTheNextRecordStartsALine) {
  std::string bytes = writeThree();
  // The fragment has no line feed, as a write cut short would leave it.
  WriteFileOrDie(session_.check_file, bytes + "{\"seq\":4,\"time\":\"2026-06-");
  Result<CheckLog> damaged = book_.Read(session_);
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->records.size(), 3u);
  // The three whole records still read, while the fragment counts as one skipped line and the file
  // is flagged as ending mid line.
  EXPECT_EQ(damaged->integrity.skipped_lines, 1);
  EXPECT_TRUE(damaged->ends_mid_line);

  now_ += 60;
  tick();
  // This append must begin its record on a new line; otherwise the fragment and the new record
  // would share a line and the record would be lost.
  ASSERT_TRUE(book_.Append(session_, check(true, "EF")));
  Result<CheckLog> log = book_.Read(session_);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->records.size(), 4u);
  EXPECT_EQ(log->records[3].seq, 4);
  EXPECT_EQ(log->records[3].who, "EF");
  EXPECT_TRUE(log->integrity.intact()) << log->integrity.Text();
  // The fragment stays in the file as its own skipped line and the chain is still intact around
  // it; only ends_mid_line changes.
  EXPECT_EQ(log->integrity.skipped_lines, 1);
  EXPECT_FALSE(log->ends_mid_line);
}

TEST_F(CheckFileTest, CorrectionMustNameAnExistingCheck) {
  writeThree();
  CheckRecord interval;
  interval.kind = RecordKind::kInterval;
  interval.interval_minutes = 30;
  interval.who = "AB";
  ASSERT_TRUE(book_.Append(session_, interval));  // record 4

  for (int64_t target : {9, 4}) {  // none, and an interval change
    CheckRecord correction = check(true, "AB");
    correction.corrects = target;
    correction.reason = "wrong piece";
    auto refused = book_.Append(session_, correction);
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().failure, BookFailure::kUnknownRecord);
    EXPECT_EQ(refused.error().text,
              "correction names a record that does not exist: " + std::to_string(target));
  }
  CheckRecord correction = check(true, "AB");
  correction.corrects = 2;
  correction.reason = "the stainless piece was detected; ticked the wrong box";
  auto written = book_.Append(session_, correction);
  ASSERT_TRUE(written);
  // The two refused corrections took no sequence number: the accepted one follows the interval
  // record as 5.
  EXPECT_EQ(written->seq, 5);
  EXPECT_EQ(book_.Read(session_)->integrity.Text(), "chain intact, 5 records");
}

TEST_F(CheckFileTest, FailedWriteIsReportedNotRecorded) {
  const std::string before = writeThree();
  // No byte more fits in the file.
  Status limited = platform::LimitFileSize(before.size());
  // Where the platform cannot limit file size the test is skipped rather than failed; any other
  // error fails it.
  if (!limited && Is(limited.error(), std::errc::not_supported))
    GTEST_SKIP() << "no file size limit here";
  ASSERT_TRUE(limited) << limited.error().message();
  now_ += 60;
  tick();
  auto written = book_.Append(session_, check(true, "AB"));
  // The limit is lifted before the result is asserted, so a failing assertion cannot leave the
  // limit in place for the steps that follow.
  ASSERT_TRUE(platform::RestoreFileSizeLimit());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().failure, BookFailure::kWriteFailed);
  EXPECT_NE(written.error().text.find("write check record: "), std::string::npos)
      << written.error().text;
  // The refused write left the file byte for byte as it was, with no partial record.
  EXPECT_EQ(fileContents(), before);

  // A record file that cannot be read at all is said so.
  CheckBook book;
  SessionRef elsewhere = session_;
  // A directory in place of the record file makes the read fail, and the append is refused as
  // kUnreadable.
  elsewhere.check_file = dir_.path();  // a directory
  auto refused = book.Append(elsewhere, check(true, "AB"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, BookFailure::kUnreadable);
}

}  // namespace
}  // namespace linetally::verification
