// The alarm file and the history that writes it: steps folded back into
// alarms, damaged and foreign lines passed over, a crash's half line kept
// apart from the next step, a file read from its end only, and steps that
// the disk refused written later, in order.

#include "internal/alarms/alarm_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/alarms/alarm_history.h"
#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace linetally::alarms {
namespace {

using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WriteFileOrDie;

// Builds an alarm in session dev-0000000a. A figure is set only for rules whose spec has a unit,
// and the text holds quotes and angle brackets to exercise escaping.
Alarm sample(int64_t id, AlarmKind kind) {
  Alarm a;
  a.id = id;
  a.kind = kind;
  a.session = "dev-0000000a";
  if (!SpecOf(kind).unit.empty()) a.figure = 2.5;
  a.text = "T1T2 3.1 % over 2.5 % <\"quoted\">";
  // The 250000000 ns fraction is written as ".25" in the step line.
  a.started = Time{1782327440, 250000000, 0};
  return a;
}

TEST(AlarmFileTest, StepsFoldBackIntoTheAlarm) {
  Alarm a = sample(3, AlarmKind::kT1T2Over);
  a.acknowledged_at = Time{1782327500, 0, 0};
  a.acknowledged_by = "Ann";
  a.ended = Time{1782327600, 5, 0};
  const std::string started = AlarmStepLine(AlarmStep::kStarted, a);
  EXPECT_EQ(
      started,
      R"({"alarm":3,"step":"started","time":"2026-06-24T18:57:20.25Z","rule":"t1t2_over","figure":2.5,)"
      R"("text":"T1T2 3.1 % over 2.5 % \u003c\"quoted\"\u003e"})");
  const std::string bytes = started + "\n" + AlarmStepLine(AlarmStep::kAcknowledged, a) + "\n" +
                            AlarmStepLine(AlarmStep::kEnded, a) + "\n";
  // The three steps of alarm 3 fold into one alarm carrying its start, acknowledgement and end.
  // The session comes from the second argument.
  AlarmFileContents read = ParseAlarmFile(bytes, "dev-0000000a");
  ASSERT_EQ(read.alarms.size(), 1u);
  const Alarm& back = read.alarms[0];
  EXPECT_EQ(back.id, 3);
  EXPECT_EQ(back.kind, AlarmKind::kT1T2Over);
  EXPECT_EQ(back.session, "dev-0000000a");
  EXPECT_EQ(back.figure, 2.5);
  EXPECT_EQ(back.text, a.text);
  EXPECT_EQ(back.started, a.started);
  EXPECT_EQ(back.acknowledged_at, a.acknowledged_at);
  EXPECT_EQ(back.acknowledged_by, "Ann");
  EXPECT_EQ(back.ended, a.ended);
  EXPECT_EQ(read.skipped_lines, 0);

  // A rule without a figure writes none and reads none.
  Alarm hold = sample(4, AlarmKind::kCheckFailed);
  const std::string line = AlarmStepLine(AlarmStep::kStarted, hold);
  EXPECT_EQ(line.find("figure"), std::string::npos) << line;
  AlarmFileContents held = ParseAlarmFile(line + "\n", "dev-0000000a");
  ASSERT_EQ(held.alarms.size(), 1u);
  EXPECT_FALSE(held.alarms[0].figure.has_value());
  EXPECT_TRUE(held.alarms[0].active());
}

TEST(AlarmFileTest, LinesThatAreNoStepOfOursArePassedOver) {
  const std::string start = AlarmStepLine(AlarmStep::kStarted, sample(1, AlarmKind::kNoData));
  struct Case {
    const char* name;
    std::string line;
    // The skipped_lines count expected for the single extra line.
    int64_t skipped;  // counted as not decoding
  };
  // Damaged, unknown or incomplete steps count as skipped. The end of an alarm absent from the
  // file and a blank line are passed over without counting.
  const Case cases[] = {
      {"a crash's half line", start.substr(0, start.size() / 2), 1},
      {"not JSON", "garbage", 1},
      {"an unknown rule",
       R"({"alarm":2,"step":"started","time":"2026-06-24T18:57:20Z","rule":"coffee","text":""})",
       1},
      {"an unknown step", R"({"alarm":1,"step":"paused","time":"2026-06-24T18:57:20Z"})", 1},
      {"no time", R"({"alarm":1,"step":"ended"})", 1},
      {"a bad time", R"({"alarm":1,"step":"ended","time":"yesterday"})", 1},
      {"an id of zero", R"({"alarm":0,"step":"ended","time":"2026-06-24T18:57:20Z"})", 1},
      {"an acknowledgement without a name",
       R"({"alarm":1,"step":"acknowledged","time":"2026-06-24T18:57:20Z"})", 1},
      {"an over-long line", std::string(kMaxAlarmLineBytes + 1, 'x'), 1},
      {"the end of an alarm whose start is not here",
       R"({"alarm":9,"step":"ended","time":"2026-06-24T18:57:20Z"})", 0},
      {"a blank line", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case follows a valid start of alarm 1, which must stay active through any line that is
    // not a well-formed end of it.
    AlarmFileContents read = ParseAlarmFile(start + "\n" + c.line + "\n", "dev-0000000a");
    ASSERT_EQ(read.alarms.size(), 1u);
    EXPECT_TRUE(read.alarms[0].active()) << "a line that is no end of alarm 1 ended it";
    EXPECT_EQ(read.skipped_lines, c.skipped);
  }
}

TEST(AlarmFileTest, AppendAfterAHalfLineStartsALineOfItsOwn) {
  TempDir dir;
  const std::string path = AlarmFilePath(dir.Join("events-dev-0000000a.jsonl"));
  // For this path the alarm file sits beside the events file, with "events-" replaced by
  // "alarms-".
  EXPECT_EQ(path, dir.Join("alarms-dev-0000000a.jsonl"));
  Alarm a = sample(1, AlarmKind::kDeviceOffline);
  const std::string start = AlarmStepLine(AlarmStep::kStarted, a);
  // 20 bytes of a second line and no newline, as left by a write that stopped part way.
  WriteFileOrDie(path, start + "\n" + start.substr(0, 20));  // stopped mid-write
  a.ended = Time{1782327700, 0, 0};
  // The append must begin on a fresh line, or the ended step would merge into the half line and be
  // lost. The half line then counts as one skipped line.
  ASSERT_TRUE(AppendAlarmLines(path, {AlarmStepLine(AlarmStep::kEnded, a)}));
  Result<AlarmFileContents> read = ReadAlarmFile(path, "dev-0000000a");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->alarms.size(), 1u);
  EXPECT_EQ(read->alarms[0].ended, a.ended) << ReadFileOrEmpty(path);
  EXPECT_EQ(read->skipped_lines, 1);
  EXPECT_FALSE(read->ends_mid_line);

  // A missing file reads as empty contents, not as an error.
  Result<AlarmFileContents> missing =
      ReadAlarmFile(dir.Join("alarms-dev-0000000b.jsonl"), "dev-0000000b");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->alarms.empty());
  EXPECT_FALSE(missing->earlier_not_read);
}

TEST(AlarmFileTest, ALargeFileIsReadFromItsEndAndSaysWhatWasLeftOut) {
  TempDir dir;
  const std::string path = dir.Join("alarms-dev-0000000a.jsonl");
  std::string bytes;
  int64_t id = 0;
  // Writes started/ended pairs with ids from 1 until the file exceeds the read bound by 4096
  // bytes.
  while (bytes.size() < static_cast<size_t>(kMaxAlarmFileBytesRead) + 4096) {
    Alarm a = sample(++id, AlarmKind::kT1T2Over);
    a.ended = a.started;
    bytes +=
        AlarmStepLine(AlarmStep::kStarted, a) + "\n" + AlarmStepLine(AlarmStep::kEnded, a) + "\n";
  }
  WriteFileOrDie(path, bytes);
  Result<AlarmFileContents> read = ReadAlarmFile(path, "dev-0000000a");
  ASSERT_TRUE(read) << read.error().message();
  // Only the newest kMaxAlarmsRead alarms are returned, in ascending id order, so the front is
  // id-kMaxAlarmsRead+1.
  ASSERT_EQ(read->alarms.size(), kMaxAlarmsRead);
  EXPECT_EQ(read->alarms.back().id, id) << "the newest alarm was not read";
  EXPECT_FALSE(read->alarms.back().active());
  EXPECT_EQ(read->alarms.front().id, id - static_cast<int64_t>(kMaxAlarmsRead) + 1);
  EXPECT_TRUE(read->earlier_not_read);
  EXPECT_GT(read->left_out, 0) << "alarms read beyond the bound were not counted";
  // The read begins mid-line, and that fragment is dropped without being counted.
  EXPECT_EQ(read->skipped_lines, 0)
      << "the piece of a line where the read began was counted as damaged";
}

TEST(AlarmHistoryTest, StepsTheDiskRefusedAreWrittenLaterInOrder) {
  TempDir dir;
  // The data folder is missing at first: every write fails.
  const std::string data = dir.Join("data");
  // An empty session maps to an empty path. Any other session maps to its alarm file under `data`,
  // which does not exist yet.
  AlarmHistory history([&data](const std::string& session) {
    return session.empty()
               ? std::string()
               : AlarmFilePath(platform::JoinPath(data, "events-" + session + ".jsonl"));
  });
  Alarm a = sample(1, AlarmKind::kNoData);
  history.Record(AlarmStep::kStarted, a);
  a.acknowledged_at = Time{1782327500, 0, 0};
  a.acknowledged_by = "Ann";
  history.Record(AlarmStep::kAcknowledged, a);
  AlarmHistoryState state = history.State();
  // Both steps wait in order, and the error keeps the failed write's message.
  EXPECT_EQ(state.waiting, 2u);
  EXPECT_NE(state.error.find("write alarm record: "), std::string::npos) << state.error;

  ASSERT_TRUE(platform::MkdirAll(data, 0750));
  // Once the folder exists, Retry writes the waiting steps in order and clears the error. The
  // later end step lands after them, so the file folds into one alarm with both the name and the
  // end.
  history.Retry();
  state = history.State();
  EXPECT_EQ(state.waiting, 0u);
  EXPECT_EQ(state.error, "");
  a.ended = Time{1782327600, 0, 0};
  history.Record(AlarmStep::kEnded, a);
  Result<AlarmFileContents> read =
      ReadAlarmFile(platform::JoinPath(data, "alarms-dev-0000000a.jsonl"), "dev-0000000a");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->alarms.size(), 1u);
  EXPECT_EQ(read->alarms[0].acknowledged_by, "Ann");
  EXPECT_EQ(read->alarms[0].ended, a.ended);

  // An alarm of no known session cannot be written: counted, not held.
  Alarm lost = sample(2, AlarmKind::kNoData);
  lost.session.clear();
  // An empty session yields an empty path, so the step is dropped and counted rather than held.
  history.Record(AlarmStep::kStarted, lost);
  EXPECT_EQ(history.State().dropped, 1u);
  EXPECT_EQ(history.State().waiting, 0u);
}

TEST(AlarmHistoryTest, WaitingStepsAreBounded) {
  TempDir dir;
  const std::string missing = dir.Join("missing");
  AlarmHistory history(
      [&missing](const std::string&) { return platform::JoinPath(missing, "alarms-x.jsonl"); });
  Alarm a = sample(1, AlarmKind::kNoData);
  for (size_t i = 0; i < kMaxWaitingSteps + 5; ++i) {
    a.id = static_cast<int64_t>(i) + 1;
    history.Record(AlarmStep::kStarted, a);
  }
  // Waiting steps are capped at kMaxWaitingSteps, and the 5 extra are counted as dropped.
  EXPECT_EQ(history.State().waiting, kMaxWaitingSteps);
  EXPECT_EQ(history.State().dropped, 5u);
  ASSERT_TRUE(platform::MkdirAll(missing, 0750));
  history.Retry();
  Result<AlarmFileContents> read =
      ReadAlarmFile(platform::JoinPath(missing, "alarms-x.jsonl"), "x");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->alarms.size(), kMaxWaitingSteps);
  // The oldest steps are the ones dropped, so ids 1 to 5 are missing and the file starts at 6.
  EXPECT_EQ(read->alarms.front().id, 6) << "the oldest were not the ones dropped";
}

}  // namespace
}  // namespace linetally::alarms
