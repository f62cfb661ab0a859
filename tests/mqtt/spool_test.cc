// The on-disk spool, topic templates, the split of a poll result per command
// and the option checks: everything of the MQTT output that needs no broker.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/platform.h"
#include "internal/mqtt/publisher.h"
#include "internal/mqtt/spool.h"
#include "internal/mqtt/stream_output.h"
#include "internal/mqtt/topic.h"
#include "tests/common/files.h"
#include "tests/common/platform_testing.h"
#include "tests/common/temp_dir.h"

namespace linetally::mqtt {
namespace {

using testing::TempDir;

std::unique_ptr<Spool> openOrDie(const std::string& dir, uint64_t max) {
  Result<std::unique_ptr<Spool>> spool = Spool::Open(dir, max);
  EXPECT_TRUE(spool.has_value()) << (spool ? "" : spool.error().message());
  return spool ? std::move(*spool) : nullptr;
}

// Every message still to send, in order, as "topic payload".
std::vector<std::string> drainSpool(Spool& spool) {
  std::vector<std::string> out;
  while (true) {
    Result<std::optional<SpoolRecord>> next = spool.Next();
    EXPECT_TRUE(next.has_value());
    if (!next || !next->has_value()) return out;
    out.push_back((*next)->topic + " " + (*next)->payload);
  }
}

void appendN(Spool& spool, int from, int to) {
  for (int i = from; i < to; ++i) {
    ASSERT_TRUE(spool.Append("t/" + std::to_string(i), "m" + std::to_string(i)).has_value());
  }
}

TEST(SpoolTest, HandsOutInOrderAndResendsWhatWasNotAcknowledged) {
  TempDir dir;
  std::unique_ptr<Spool> spool = openOrDie(dir.Join("buf"), 100);
  appendN(*spool, 0, 4);
  std::vector<uint64_t> seqs;
  for (int i = 0; i < 3; ++i) seqs.push_back((*spool->Next())->seq);
  // Acknowledgements out of order: the head moves only over a full run.
  spool->Delivered(seqs[1]);
  EXPECT_EQ(spool->size(), 3u);
  spool->Delivered(seqs[0]);
  EXPECT_EQ(spool->size(), 2u);
  // A send that failed takes its message back: it comes out again next.
  uint64_t last = (*spool->Next())->seq;
  spool->Unsend(last);
  EXPECT_EQ((*spool->Next())->seq, last);
  // A lost connection: the cursor goes back to the oldest unacknowledged.
  spool->Rewind();
  EXPECT_EQ(drainSpool(*spool), (std::vector<std::string>{"t/2 m2", "t/3 m3"}));
}

TEST(SpoolTest, AReopenedSpoolKeepsWhatWasNotDelivered) {
  TempDir dir;
  {
    std::unique_ptr<Spool> spool = openOrDie(dir.Join("buf"), 1000);
    appendN(*spool, 0, 300);  // more than one segment
    for (int i = 0; i < 260; ++i) spool->Delivered((*spool->Next())->seq);
    ASSERT_TRUE(spool->SaveHead().has_value());
  }
  std::unique_ptr<Spool> spool = openOrDie(dir.Join("buf"), 1000);
  EXPECT_EQ(spool->size(), 40u);
  appendN(*spool, 300, 302);
  std::vector<std::string> rest = drainSpool(*spool);
  ASSERT_EQ(rest.size(), 42u);
  EXPECT_EQ(rest.front(), "t/260 m260");
  EXPECT_EQ(rest.back(), "t/301 m301");
  // The first, fully delivered segment is gone from the folder.
  Result<std::vector<std::string>> names = platform::ListDir(dir.Join("buf"));
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(std::count(names->begin(), names->end(), "00000000000000000000.seg"), 0);
}

TEST(SpoolTest, ARecordCutShortByACrashIsIgnored) {
  TempDir dir;
  {
    std::unique_ptr<Spool> spool = openOrDie(dir.Join("buf"), 100);
    appendN(*spool, 0, 2);
  }
  // Half a record at the end of the segment, as a killed writer could leave.
  std::string path = dir.Join("buf/00000000000000000000.seg");
  std::string bytes = testing::ReadFileOrEmpty(path);
  testing::WriteFileOrDie(path, bytes + std::string("\x05\x00\x00\x00\x09\x00\x00\x00t/", 10));
  std::unique_ptr<Spool> spool = openOrDie(dir.Join("buf"), 100);
  appendN(*spool, 2, 3);
  EXPECT_EQ(drainSpool(*spool), (std::vector<std::string>{"t/0 m0", "t/1 m1", "t/2 m2"}));
}

TEST(SpoolTest, AFullSpoolDropsTheOldestAndCountsThem) {
  TempDir dir;
  std::unique_ptr<Spool> spool = openOrDie(dir.Join("buf"), 3);
  for (int i = 0; i < 5; ++i) {
    Result<bool> dropped = spool->Append("t", "m" + std::to_string(i));
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(*dropped, i >= 3) << i;
  }
  EXPECT_EQ(spool->dropped(), 2u);
  EXPECT_EQ(drainSpool(*spool), (std::vector<std::string>{"t m2", "t m3", "t m4"}));
  // A smaller maximum on the next start drops the oldest at once.
  ASSERT_TRUE(spool->SaveHead().has_value());
  spool.reset();
  spool = openOrDie(dir.Join("buf"), 1);
  EXPECT_EQ(spool->dropped(), 2u);
  EXPECT_EQ(drainSpool(*spool), (std::vector<std::string>{"t m4"}));
}

// The flush in steps, as the publisher runs it outside its lock: records
// appended while a flush runs are left to the next one, a failed flush is
// handed out again, finished segments wait open for the next flush (within
// their bound), and a spool with nothing new has nothing to flush.
TEST(SpoolTest, AFlushCoversWhatCameBeforeItAndAFailedOneIsHandedOutAgain) {
  TempDir dir;
  std::unique_ptr<Spool> spool = openOrDie(dir.Join("spool"), 100000);
  ASSERT_TRUE(spool);
  appendN(*spool, 0, 3);

  std::optional<SpoolFlush> first = spool->TakeFlush();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->through, 3u);
  EXPECT_EQ(first->files.size(), 1u);
  EXPECT_EQ(first->dir, dir.Join("spool")) << "a new segment's folder entry was left out";
  appendN(*spool, 3, 4);  // while the first flush runs
  ASSERT_TRUE(first->Run());
  spool->FlushDone(*first, true);
  EXPECT_EQ(spool->flushed_through(), 3u);

  std::optional<SpoolFlush> second = spool->TakeFlush();
  ASSERT_TRUE(second) << "the record appended during the first flush was never flushed";
  EXPECT_EQ(second->through, 4u);
  EXPECT_EQ(second->files.size(), 1u);
  EXPECT_EQ(second->dir, "");
  spool->FlushDone(*second, false);
  EXPECT_EQ(spool->flushed_through(), 3u);

  std::optional<SpoolFlush> retried = spool->TakeFlush();
  ASSERT_TRUE(retried) << "a failed flush was taken as done";
  EXPECT_EQ(retried->files, second->files);
  ASSERT_TRUE(retried->Run());
  spool->FlushDone(*retried, true);
  EXPECT_EQ(spool->flushed_through(), 4u);
  EXPECT_FALSE(spool->TakeFlush()) << "nothing was appended, yet there is a flush";

  // More segments finished than are kept waiting: the flush holds the last
  // ones waiting and the segment being written; the older were flushed as
  // they were let go of.
  const int many = static_cast<int>(kRecordsPerSegment * (kMaxSegmentsAwaitingFlush + 2));
  appendN(*spool, 4, 4 + many);
  std::optional<SpoolFlush> big = spool->TakeFlush();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->files.size(), kMaxSegmentsAwaitingFlush + 1);
  EXPECT_EQ(big->through, static_cast<uint64_t>(4 + many));
  ASSERT_TRUE(big->Run());
  spool->FlushDone(*big, true);
  EXPECT_EQ(drainSpool(*spool).size(), static_cast<size_t>(4 + many));
}

TEST(TopicTest, TemplatesAreCheckedAndFilledIn) {
  struct Case {
    std::string topic;
    std::string error;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"linetally/${device_id}", ""},
           {"plant/${device_id}/${command}", ""},
           {"", "topic must not be empty"},
           {"plant/+/x", "topic must not hold the wildcards + or #"},
           {"plant/#", "topic must not hold the wildcards + or #"},
           {"plant/${line}", "unknown placeholder \"${line}\" in topic (use ${device_id} or ${command})"},
       }) {
    Status checked = CheckTopicTemplate(c.topic);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << c.topic;
  }
  EXPECT_EQ(ExpandTopic("plant/${device_id}/${command}", "line/2+#", "last_batch"),
            "plant/line_2__/last_batch");
  EXPECT_TRUE(UsesCommand("a/${command}"));
  EXPECT_FALSE(UsesCommand(kDefaultTopic));
}

TEST(SplitPollResultTest, OneBodyPerCommandWithTheOtherMembersKept) {
  std::string tail = ",\"device_id\":\"cw-1\",\"timestamp\":\"2026-01-02T03:04:05Z\","
                     "\"protocol\":\"lomadata\",\"success\":true}";
  Result<std::vector<std::pair<std::string, std::string>>> parts = SplitPollResult(
      "{\"data\":{\"machine\":{\"a\":\"1\"},\"last_batch\":{\"0\":\"x\\\"y\"}}" + tail);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].first, "machine");
  EXPECT_EQ((*parts)[0].second, "{\"data\":{\"machine\":{\"a\":\"1\"}}" + tail);
  EXPECT_EQ((*parts)[1].first, "last_batch");
  EXPECT_EQ((*parts)[1].second, "{\"data\":{\"last_batch\":{\"0\":\"x\\\"y\"}}" + tail);

  std::string failed = "{\"error\":{\"type\":\"connection\",\"message\":\"refused\"},"
                       "\"device_id\":\"cw-1\",\"success\":false}";
  parts = SplitPollResult(failed);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0], std::make_pair(std::string("error"), failed));

  EXPECT_FALSE(SplitPollResult("[1,2]").has_value());
  EXPECT_FALSE(SplitPollResult("{\"data\":").has_value());
}

TEST(OptionsTest, SettingsThatNeedNoBrokerAreCheckedFirst) {
  TempDir dir;
  testing::WriteFileOrDie(dir.Join("ca.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n");
  testing::WriteFileOrDie(dir.Join("junk.pem"), "not a certificate\n");
  struct Case {
    std::string url;
    std::string ca;
    int qos;
    std::string error;  // start of the error; empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"tcp://127.0.0.1:1883", "", 1, ""},
           {"ssl://127.0.0.1:8883", dir.Join("ca.pem"), 0, ""},
           {"tcp://127.0.0.1:1, tcp://127.0.0.1:2", "", 1, ""},
           {"mqtt://127.0.0.1:1883", "", 1, "url must start with tcp:// or ssl://"},
           {"tcp://:1883", "", 1, "url has no host"},
           {"tcp://127.0.0.1:1,ssl://127.0.0.1:2", "", 1, "urls of one broker use one scheme"},
           {"tcp://127.0.0.1:1883", "", 2, "qos must be 0 or 1"},
           {"tcp://127.0.0.1:1883", dir.Join("ca.pem"), 1, "TLS files need an ssl:// url"},
           {"ssl://127.0.0.1:8883", dir.Join("missing.pem"), 1,
            "TLS CA file " + dir.Join("missing.pem") + ": open " + dir.Join("missing.pem") +
                ": no such file or directory"},
           {"ssl://127.0.0.1:8883", dir.Join("junk.pem"), 1,
            "TLS CA file " + dir.Join("junk.pem") + ": not a PEM file"},
       }) {
    Options options;
    options.url = c.url;
    options.client_id = "runner";
    options.ca_file = c.ca;
    options.qos = c.qos;
    options.buffer_dir = dir.Join("buf");
    Status checked = CheckOptions(options);
    std::string error = checked ? "" : checked.error().message();
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.url;
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << c.url << ": " << error;
    }
  }
}

TEST(OptionsTest, PasswordsComeFromAFileOrTheEnvironment) {
  TempDir dir;
  testing::WriteFileOrDie(dir.Join("pw"), "s3cret\r\nsecond line\n");
  testing::WriteFileOrDie(dir.Join("empty"), "\n");
  EXPECT_EQ(ReadPassword(dir.Join("pw"), "").value_or("?"), "s3cret");
  EXPECT_EQ(ReadPassword("", "").value_or("?"), "");
  EXPECT_EQ(ReadPassword(dir.Join("empty"), "").error().message(),
            "password file " + dir.Join("empty") + " is empty");
  EXPECT_TRUE(ReadPassword(dir.Join("nope"), "").error().message().starts_with(
      "read password file: open "));
  ASSERT_TRUE(platform::SetEnv("LINETALLY_TEST_MQTT_PASSWORD", "from-env"));
  EXPECT_EQ(ReadPassword("", "LINETALLY_TEST_MQTT_PASSWORD").value_or("?"), "from-env");
  ASSERT_TRUE(platform::SetEnv("LINETALLY_TEST_MQTT_PASSWORD", std::nullopt));
  EXPECT_EQ(ReadPassword("", "LINETALLY_TEST_MQTT_PASSWORD").error().message(),
            "environment variable LINETALLY_TEST_MQTT_PASSWORD is not set");
}

}  // namespace
}  // namespace linetally::mqtt
