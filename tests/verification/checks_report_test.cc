// The verification part of the report over fixture sessions whose checks
// and device counts are known: the evidence and its flag, gaps, failures and
// hold windows with their pack counts (the accept counter reset by a new
// batch), and the average-quantity rules per batch, met, not met and not
// known for a missing counter.

#include "internal/verification/checks_report.h"

#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "internal/storage/event.h"
#include "internal/storage/event_line.h"
#include "tests/common/fake_clock.h"
#include "tests/common/platform_testing.h"
#include "tests/common/temp_dir.h"

namespace linetally::verification {
namespace {

using testing::TempDir;

constexpr int64_t kStart = 1782327440;  // 2026-06-24T18:57:20Z

class ChecksReportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::SetTimeZone("UTC0")); }
  void TearDown() override { (void)platform::SetTimeZone(std::nullopt); }

  void open(const std::string& type) {
    session_.id = "dev-0000000c";
    session_.type = type;
    session_.connected_at = Time{kStart, 0, 0};
    session_.check_file = dir_.Join("checks-dev-0000000c.jsonl");
  }

  // Records `record` at `t` seconds after the start, with the device's
  // reading of `accepted` and `rejected` from the poll at `poll`.
  void record(int64_t t, CheckRecord record, int64_t poll = -1, const char* accepted = "",
              const char* rejected = "") {
    clock_.Advance(std::chrono::seconds(kStart + t - clock_.WallNow().seconds));
    if (poll >= 0)
      record.device = DeviceReading{Time{kStart + poll, 0, 0}, accepted, rejected, "", "", ""};
    auto written = book_.Append(session_, std::move(record));
    ASSERT_TRUE(written) << written.error().text;
  }

  void event(int64_t t, const char* command, storage::EventData data) {
    storage::Event e;
    e.Timestamp = Time{kStart + t, 0, 0};
    e.DeviceIP = "192.168.1.50";
    e.Command = command;
    e.Success = true;
    e.Data = std::move(data);
    events_.push_back(std::move(e));
  }

  std::string reportAt(int64_t end) {
    ChecksReport report(session_, ReadCheckLog(session_.check_file, session_.id),
                        Time{kStart + end, 0, 0});
    std::string line;
    storage::EventLineView view;
    for (const storage::Event& e : events_) {
      storage::ViewEvent(e, &line, &view);
      report.Add(view, e.Timestamp);
    }
    return report.Finish();
  }

  static CheckRecord pieces(bool detected) {
    CheckRecord r;
    r.pieces = {{"ferrous", 2, true}, {"stainless", 3.5, detected}};
    r.passed = detected;
    r.who = "AB";
    return r;
  }
  static CheckRecord weight(double shown) {
    CheckRecord r;
    r.test_weight_g = 500;
    r.shown_weight_g = shown;
    r.tolerance_g = 0.5;
    r.passed = shown >= 499.5 && shown <= 500.5;
    r.who = "CD";
    return r;
  }

  TempDir dir_;
  testing::FakeClock clock_{Time{kStart, 0, 0}};
  CheckBook book_{&clock_};
  SessionRef session_;
  std::vector<storage::Event> events_;
};

void expectHas(const std::string& body, const std::string& part) {
  EXPECT_NE(body.find(part), std::string::npos) << part << "\nin " << body;
}

TEST_F(ChecksReportTest, MetalDetectorEvidenceAndItsFlag) {
  open("iq4");
  event(0, "general", {{"accept_count", "100"}, {"reject_count", "4"}});
  record(5, pieces(true), 0, "100", "4");  // 18:57:25
  event(10, "general", {{"accept_count", "120"}, {"reject_count", "6"}});
  event(20, "general", {{"accept_count", "140"}, {"reject_count", "6"}});
  record(25, pieces(true), 20, "140", "6");  // the pieces went by unseen
  event(30, "general", {{"accept_count", "160"}, {"reject_count", "6"}});
  std::string report = reportAt(40);
  expectHas(
      report,
      R"j("device_rejects":2,"evidence":"device counted 2 rejects between 18:57:20 and 18:57:30",)j"
      R"j("corrections":[])j");
  expectHas(
      report,
      R"j("device_rejects":0,"evidence":"device counted 0 rejects between 18:57:40 and 18:57:50",)j"
      R"j("flag":"passed, but the device counted no reject during the check")j");
  EXPECT_EQ(report.find("flag", report.find("\"seq\":1,")), report.rfind("flag"))
      << "only the second is flagged";
  expectHas(report, R"j("integrity":{"intact":true,"text":"chain intact, 2 records")j");
  expectHas(report, R"j("due_at":"2026-06-24T19:57:45Z","overdue":"no",)j");
}

TEST_F(ChecksReportTest, CheckweigherHoldsGapsAndAverageQuantity) {
  open("cw3");
  event(0, "machine", {{"t1t2_limit", "2.5"}});
  event(0, "product_settings", {{"nominal", "150"}});
  event(0, "current_stats",
        {{"batch_number", "7"},
         {"packs_accepted", "100"},
         {"packs_rejected_total", "2"},
         {"packs_under_t1", "1"},
         {"packs_under_t2", "0"},
         {"mean_weight", "150.4"}});
  CheckRecord interval;
  interval.kind = RecordKind::kInterval;
  interval.interval_minutes = 10;
  interval.who = "QA";
  record(60, interval);
  record(300, weight(500.1), 0, "100", "2");  // passed at 19:02:20
  event(600, "current_stats",
        {{"batch_number", "7"},
         {"packs_accepted", "400"},
         {"packs_rejected_total", "5"},
         {"packs_under_t1", "5"},
         {"packs_under_t2", "0"},
         {"mean_weight", "150.3"}});
  record(900, weight(498.9), 600, "400", "5");  // failed at 19:12:20
  // Batch 7 ends; batch 8 starts its counters from zero.
  event(1200, "last_batch",
        {{"batch_number", "7"},
         {"total_accept_count", "500"},
         {"total_reject_count", "6"},
         {"packs_under_t1", "20"},
         {"packs_under_t2", "1"},
         {"mean_weight", "149.8"},
         {"nominal", "150"}});
  event(1200, "current_stats",
        {{"batch_number", "8"},
         {"packs_accepted", "50"},
         {"packs_rejected_total", "0"},
         {"packs_under_t1", "0"},
         {"packs_under_t2", "0"},
         {"mean_weight", "150.9"}});
  event(1300, "current_stats",
        {{"batch_number", "8"},
         {"packs_accepted", "80"},
         {"packs_rejected_total", "0"},
         {"packs_under_t1", "1"},
         {"packs_under_t2", "0"},
         {"mean_weight", "150.8"}});
  record(1500, weight(500), 1300, "80", "0");  // passed again at 19:22:20
  event(1600, "current_stats",
        {{"batch_number", "9"},
         {"packs_accepted", "10"},
         {"packs_rejected_total", "0"},
         {"packs_under_t2", "0"},
         {"mean_weight", "149.9"}});
  std::string report = reportAt(3000);

  expectHas(
      report,
      R"j("interval_minutes":10,"interval_changes":[{"seq":1,"time":"2026-06-24T18:58:20Z","who":"QA",)j"
      R"j("minutes":10}])j");
  expectHas(report,
            R"j("evidence":"device mean weight not reported, nominal not reported at 18:57:20")j");
  // From the last check at 19:22:20 to the end at 19:47:20.
  expectHas(
      report,
      R"j("gaps":[{"from":"2026-06-24T19:22:20Z","to":"2026-06-24T19:47:20Z","minutes":25}])j");
  // The next check was due ten minutes after the last one; at the end it
  // had been overdue for a quarter of an hour.
  expectHas(report, R"j("due_at":"2026-06-24T19:32:20Z","overdue":"red",)j");
  expectHas(report, R"j("failures":[{"seq":3,"time":"2026-06-24T19:12:20Z","who":"CD",)j"
                    R"j("tested":"test weight 500 g, shown 498.9 g (tolerance 0.5 g)"}])j");
  // 400 - 100 packs accepted between the passed check and the failure.
  expectHas(
      report,
      R"j("holds":[{"from":"2026-06-24T19:02:20Z","from_check":2,"failed_at":"2026-06-24T19:12:20Z",)j"
      R"j("failed_check":3,"until":"2026-06-24T19:22:20Z","packs":300}])j");

  // Batch 7 from its completed counters: every rule missed.
  expectHas(
      report,
      R"j({"batch":"7","source":"the device's counters of the completed batch (last_batch answer at )j"
      R"j(19:17:20)","rules":[)j"
      R"j({"rule":"mean at or above nominal","met":false,"figures":"mean 149.8 g, nominal 150 g"},)j"
      R"j({"rule":"share of packs under T1 within its limit","met":false,)j"
      R"j("figures":"20 of 506 packs (3.95 %) under T1, limit 2.5 %"},)j"
      R"j({"rule":"no pack under T2","met":false,"figures":"1 packs under T2"}]})j");
  // Batch 8 still running at the end: every rule met.
  expectHas(
      report,
      R"j({"batch":"8","source":"the device's running counters of the batch (current_stats answer at )j"
      R"j(19:19:00, the last seen)","rules":[)j"
      R"j({"rule":"mean at or above nominal","met":true,"figures":"mean 150.8 g, nominal 150 g"},)j"
      R"j({"rule":"share of packs under T1 within its limit","met":true,)j"
      R"j("figures":"1 of 80 packs (1.25 %) under T1, limit 2.5 %"},)j"
      R"j({"rule":"no pack under T2","met":true,"figures":"0 packs under T2"}]})j");
  // Batch 9 without a count of packs under T1: said, not guessed.
  expectHas(
      report,
      R"j({"rule":"mean at or above nominal","met":false,"figures":"mean 149.9 g, nominal 150 g"},)j"
      R"j({"rule":"share of packs under T1 within its limit","met":null,)j"
      R"j("figures":"count of packs under T1 not reported by the device"})j");
}

// The device answers a poll's batch counters before its settings: a
// session's first running batch takes the nominal that follows, and says so
// when none ever comes.
TEST_F(ChecksReportTest, FirstRunningBatchTakesTheNominalAnsweredAfterIt) {
  struct Case {
    const char* what;
    bool settings;
    const char* rule;
  };
  const Case cases[] = {
      {"settings after the counters", true,
       R"j({"rule":"mean at or above nominal","met":true,"figures":"mean 150.2 g, nominal 150 g"})j"},
      {"no settings", false,
       R"j({"rule":"mean at or above nominal","met":null,"figures":"nominal weight not reported by the device"})j"},
  };
  for (const Case& c : cases) {
    events_.clear();
    open("cw3");
    event(0, "current_stats",
          {{"batch_number", "3"}, {"packs_accepted", "10"}, {"mean_weight", "150.2"}});
    if (c.settings) event(0, "product_settings", {{"nominal", "150"}});
    std::string report = reportAt(10);
    EXPECT_NE(report.find(c.rule), std::string::npos) << c.what << "\n" << report;
  }
}

TEST_F(ChecksReportTest, BrokenChainIsNamed) {
  open("iq4");
  record(5, pieces(false));
  record(65, pieces(false));
  Result<std::string> bytes = platform::ReadFile(session_.check_file);
  ASSERT_TRUE(bytes);
  std::string edited = *bytes;
  edited.replace(edited.find("\"who\":\"AB\""), 10, "\"who\":\"ZZ\"");
  ASSERT_TRUE(platform::WriteFileAtomic(session_.check_file, edited, 0600));
  std::string report = reportAt(100);
  expectHas(
      report,
      R"j("integrity":{"intact":false,"text":"record changed after it was written: line 1")j");
  // The hold of a failure without a passed check runs from the start.
  expectHas(
      report,
      R"j("holds":[{"from":"2026-06-24T18:57:20Z","from_check":null,"failed_at":"2026-06-24T18:57:25Z",)j"
      R"j("failed_check":1,"until":null,)j");
}

}  // namespace
}  // namespace linetally::verification
