// The verification record through the API: a check is recorded with the
// device's reading before it and shown with the first one after it, bad
// input and a missing or closed session are refused with their reasons, a
// line edited by hand is reported in the checks and the status, a record
// that cannot be written is answered as a failure, and the download carries
// what was recorded.

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/platform.h"
#include "internal/storage/event.h"
#include "internal/storage/store.h"
#include "internal/verification/check_book.h"
#include "internal/verification/check_file.h"
#include "tests/common/fake_clock.h"
#include "tests/common/log_capture.h"
#include "tests/common/platform_testing.h"
#include "tests/handlers/api_fixture.h"

namespace linetally::handlers {
namespace {

using testing::ApiTest;
using testing::ClosedSession;
using testing::HttpResponse;

class ChecksApiTest : public ApiTest {
 protected:
  // An open metal-detector session whose store is attached to its event
  // file, and one closed checkweigher session.
  void startOpen(const std::string& type = "iq4", Clock* clock = &SystemClock()) {
    sessions::State registry;
    sessions::DeviceRecord open = ClosedSession("dev-0000000a", 0);
    open.Type = type;
    open.DisconnectedAt.reset();
    open.ConnectedAt = clock->WallNow().TruncateToSecond();
    registry.CurrentDevice = open;
    registry.DeviceHistory.push_back(ClosedSession("dev-0000000b", 0));
    startApi(registry, clock);
    ASSERT_TRUE(store_->Rotate(dataPath(open.DataFile)));
  }

  // One poll of the metal detector's counters.
  void poll(const std::string& accepted, const std::string& rejected) {
    storage::Event event;
    event.Timestamp = Time::Now();
    event.DeviceIP = "192.168.1.50";
    event.Command = "general";
    event.Success = true;
    event.Data = {{"accept_count", accepted}, {"reject_count", rejected}};
    ASSERT_TRUE(store_->Append(event));
  }

  std::string checkFile() const { return dataPath("checks-dev-0000000a.jsonl"); }

  static constexpr const char* kPassed =
      R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":2,"detected":true},)"
      R"({"piece":"non_ferrous","size_mm":2.5,"detected":true},{"piece":"stainless","size_mm":3.5,"detected":true}]})";
  static constexpr const char* kFailed =
      R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":2,"detected":true},)"
      R"({"piece":"stainless","size_mm":3.5,"detected":false}]})";
};

TEST_F(ChecksApiTest, RefusedWithReasons) {
  startOpen();
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"/api/checks", "{", 400, "invalid request body"},
      {"/api/checks", R"({"pieces":[{"piece":"ferrous","size_mm":2,"detected":true}]})", 400,
       "name is required"},
      {"/api/checks", R"({"who":"AB","pieces":[{"piece":"lead","size_mm":2,"detected":true}]})",
       400, "unknown test piece: \"lead\" (ferrous, non_ferrous or stainless)"},
      {"/api/checks", R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":60,"detected":true}]})",
       400, "size out of range: ferrous must be 0.1 to 50 mm"},
      {"/api/checks", R"({"who":"AB","test_weight_g":-1,"shown_weight_g":1,"tolerance_g":1})", 400,
       "a metal detector is checked with test pieces, not a test weight"},
      {"/api/checks", R"({"who":"AB","note":")" + std::string(501, 'n') + R"(","routine":"pass"})",
       400, "note is longer than 500 characters"},
      {"/api/checks",
       R"({"who":"AB","corrects":7,"reason":"typo","pieces":[{"piece":"ferrous","size_mm":2,"detected":true}]})",
       400, "correction names a record that does not exist: 7"},
      {"/api/checks", R"({"session":"dev-0000000b","who":"AB","routine":"pass"})", 409,
       "session dev-0000000b is closed"},
      {"/api/checks/interval", R"({"minutes":1,"who":"AB"})", 400,
       "interval out of range: must be 5 to 480 minutes"},
  };
  for (const Case& c : cases) {
    HttpResponse r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  // Nothing was recorded.
  EXPECT_EQ(platform::Stat(checkFile()).error().code(),
            std::make_error_code(std::errc::no_such_file_or_directory));

  // A POST from another site's page is refused like the others.
  HttpResponse foreign = post("/api/checks", kPassed, {{"Origin", "http://attacker.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "cross-origin request refused\n");
}

TEST_F(ChecksApiTest, NoSessionIsAConflict) {
  startApi();
  HttpResponse r = post("/api/checks", kPassed);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "no device is connected\n");
  EXPECT_EQ(get("/api/checks").status, 404);
}

TEST_F(ChecksApiTest, CheckCarriesTheDeviceCountsAroundIt) {
  ASSERT_NO_FATAL_FAILURE(startOpen());
  ASSERT_TRUE(platform::SetTimeZone("UTC0"));
  poll("1000", "4");
  poll("1010", "5");
  HttpResponse recorded = post("/api/checks", kPassed);
  ASSERT_EQ(recorded.status, 200) << recorded.body;
  EXPECT_NE(recorded.body.find(R"("seq":1,)"), std::string::npos) << recorded.body;
  EXPECT_NE(recorded.body.find(R"("outcome":"pass","who":"AB",)"), std::string::npos)
      << recorded.body;
  // The last poll before the check.
  EXPECT_NE(recorded.body.find(R"("accept_count":"1010","reject_count":"5"})"), std::string::npos)
      << recorded.body;

  // The three pieces went through and were rejected; the next poll shows it.
  poll("1012", "8");
  poll("1030", "9");
  HttpResponse list = get("/api/checks");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(
      list.body.find(
          R"("tested":"ferrous 2 mm detected; non-ferrous 2.5 mm detected; stainless 3.5 mm detected")"),
      std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find(R"("device_rejects":3,"evidence":"device counted 3 rejects between )"),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find(R"("text":"chain intact, 1 record")"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("\"hold\""), std::string::npos) << list.body;

  // A failure: the hold counts the packs since the passed check.
  HttpResponse failed = post("/api/checks", kFailed);
  ASSERT_EQ(failed.status, 200) << failed.body;
  HttpResponse status = get("/api/status");
  EXPECT_NE(
      status.body.find(
          R"("check_overdue":"no","check_interval_minutes":60,"check_hold":"Hold product since )"
          R"(the last passed check at )"),
      std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find(" (20 packs by the device's count)\""), std::string::npos)
      << status.body;

  // Corrected to a pass (say the box was ticked wrongly): the hold ends,
  // both records stay.
  HttpResponse corrected =
      post("/api/checks",
           std::string(R"({"corrects":2,"reason":"ticked the wrong box",)") + (kPassed + 1));
  ASSERT_EQ(corrected.status, 200) << corrected.body;
  EXPECT_NE(corrected.body.find(R"("corrects":2,"reason":"ticked the wrong box")"),
            std::string::npos);
  status = get("/api/status");
  EXPECT_EQ(status.body.find("check_hold"), std::string::npos) << status.body;

  // The interval changed by someone: the due time moves with it.
  HttpResponse interval = post("/api/checks/interval", R"({"minutes":30,"who":"QA lead"})");
  ASSERT_EQ(interval.status, 200) << interval.body;
  EXPECT_NE(get("/api/status").body.find(R"("check_interval_minutes":30)"), std::string::npos);
  EXPECT_NE(get("/api/checks").body.find(R"("text":"chain intact, 4 records")"), std::string::npos);
  (void)platform::SetTimeZone(std::nullopt);
}

TEST_F(ChecksApiTest, ScheduleRunsOnTheClock) {
  testing::FakeClock clock;  // 2026-06-24T18:57:20Z
  ASSERT_NO_FATAL_FAILURE(startOpen("iq4", &clock));
  auto schedule = [this] {
    std::string body = get("/api/status").body;
    size_t at = body.find("\"check_due_at\"");
    if (at == std::string::npos) return body;
    // The schedule's keys end where the object or the device's status begins.
    return body.substr(at, std::min(body.find('}', at), body.find(",\"device_status\"", at)) - at);
  };
  using std::chrono::minutes;
  // Due at the session's start: amber at once, red a quarter hour later.
  EXPECT_EQ(
      schedule(),
      R"("check_due_at":"2026-06-24T18:57:20Z","check_overdue":"amber","check_interval_minutes":60)");
  clock.Advance(minutes(14));
  EXPECT_NE(schedule().find(R"("check_overdue":"amber")"), std::string::npos);
  clock.Advance(minutes(1));
  EXPECT_NE(schedule().find(R"("check_overdue":"red")"), std::string::npos);

  // A check at 19:12:20 makes the next one due at 20:12:20.
  ASSERT_EQ(post("/api/checks", kPassed).status, 200);
  EXPECT_EQ(
      schedule(),
      R"("check_due_at":"2026-06-24T20:12:20Z","check_overdue":"no","check_interval_minutes":60)");
  clock.Advance(minutes(59));
  EXPECT_NE(schedule().find(R"("check_overdue":"no")"), std::string::npos);
  clock.Advance(minutes(1));
  EXPECT_NE(schedule().find(R"("check_overdue":"amber")"), std::string::npos);

  // Every half hour from now on: the last check was an hour ago.
  ASSERT_EQ(post("/api/checks/interval", R"({"minutes":30,"who":"QA"})").status, 200);
  EXPECT_EQ(
      schedule(),
      R"("check_due_at":"2026-06-24T19:42:20Z","check_overdue":"red","check_interval_minutes":30)");
}

// A closed session's checks say how its record stood when it closed: the
// check then overdue, every hold window with its packs, the one still on
// hold, and a line edited afterwards.
TEST_F(ChecksApiTest, ClosedSessionShowsItsStateAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(startOpen());
  ASSERT_TRUE(platform::SetTimeZone("UTC0"));
  // dev-0000000b: a checkweigher session from 18:57:20 to 19:57:20.
  const int64_t start = 1782327440;
  testing::FakeClock clock(Time{start, 0, 0});
  verification::CheckBook book(&clock);
  const verification::SessionRef session{
      .id = "dev-0000000b",
      .type = "cw3",
      .ip = "192.168.1.50",
      .connected_at = Time{start, 0, 0},
      .check_file = verification::CheckFilePath(dataPath("events-dev-0000000b.jsonl"))};
  auto record = [&](int64_t minute, verification::CheckRecord r) {
    clock.Advance(std::chrono::seconds(start + minute * 60 - clock.WallNow().seconds));
    ASSERT_TRUE(book.Append(session, std::move(r)));
  };
  auto weight = [&](double shown, const char* accepted) {
    verification::CheckRecord r;
    r.test_weight_g = 500;
    r.shown_weight_g = shown;
    r.tolerance_g = 0.5;
    r.passed = shown >= 499.5 && shown <= 500.5;
    r.who = "CD";
    r.device = verification::DeviceReading{clock.WallNow(), accepted, "0", "", "", ""};
    return r;
  };
  verification::CheckRecord interval;
  interval.kind = verification::RecordKind::kInterval;
  interval.interval_minutes = 30;
  interval.who = "QA";
  record(1, interval);
  record(5, weight(500.1, "100"));   // passed 19:02:20
  record(15, weight(498.0, "400"));  // failed 19:12:20
  record(20, weight(500.0, "450"));  // passed 19:17:20
  record(23, weight(497.0, "600"));  // failed 19:20:20, still on hold at the end

  HttpResponse closed = get("/api/devices/dev-0000000b/checks");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.Header("Cache-Control"), "no-store");
  // Due half an hour after the last check, 19:50:20; the session ended
  // seven minutes later.
  EXPECT_NE(
      closed.body.find(R"("open":false,"interval_minutes":30,"ended_at":"2026-06-24T19:57:20Z",)"
                       R"("due_at":"2026-06-24T19:50:20Z","overdue":"amber",)"),
      std::string::npos)
      << closed.body;
  EXPECT_NE(
      closed.body.find(R"j("hold":{"message":"Hold product since the last passed check at 19:17 )j"
                       R"j((150 packs by the device's count)",)j"),
      std::string::npos)
      << closed.body;
  EXPECT_NE(
      closed.body.find(
          R"("holds":[{"from":"2026-06-24T19:02:20Z","from_check":2,"failed_at":"2026-06-24T19:12:20Z",)"
          R"("failed_check":3,"until":"2026-06-24T19:17:20Z","packs":300},)"
          R"({"from":"2026-06-24T19:17:20Z","from_check":4,"failed_at":"2026-06-24T19:20:20Z",)"
          R"("failed_check":5,"until":null,"packs":150}],)"),
      std::string::npos)
      << closed.body;

  // Someone edits the first check's line after the session closed.
  Result<std::string> bytes = platform::ReadFile(session.check_file);
  ASSERT_TRUE(bytes);
  std::string edited = *bytes;
  size_t at = edited.find(R"("who":"CD")");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 10, R"("who":"XY")");
  testing::WriteFileOrDie(session.check_file, edited);
  EXPECT_NE(
      get("/api/devices/dev-0000000b/checks")
          .body.find(R"("intact":false,"text":"record changed after it was written: line 2")"),
      std::string::npos);
  (void)platform::SetTimeZone(std::nullopt);
}

// At start-up every session's record is read, and a broken one, open or
// closed, is named in the log.
TEST_F(ChecksApiTest, BrokenRecordsAreLoggedAtStartUp) {
  testing::FakeClock clock(Time{1782327440, 0, 0});
  verification::CheckBook book(&clock);
  for (const char* id : {"dev-0000000a", "dev-0000000b"}) {
    const verification::SessionRef session{.id = id,
                                           .type = "cw3",
                                           .ip = "192.168.1.50",
                                           .connected_at = clock.WallNow(),
                                           .check_file = verification::CheckFilePath(
                                               dataPath(std::string("events-") + id + ".jsonl"))};
    for (int i = 0; i < 2; ++i) {
      verification::CheckRecord r;
      r.routine = "pass";
      r.passed = true;
      r.who = "QA";
      ASSERT_TRUE(book.Append(session, std::move(r)));
    }
  }
  // The closed session's first line is edited; the open one's stays intact.
  const std::string closed_file = dataPath("checks-dev-0000000b.jsonl");
  Result<std::string> bytes = platform::ReadFile(closed_file);
  ASSERT_TRUE(bytes);
  std::string edited = *bytes;
  edited.replace(edited.find(R"("who":"QA")"), 10, R"("who":"ZZ")");
  testing::WriteFileOrDie(closed_file, edited);

  testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(startOpen("cw3"));
  std::vector<std::string> broken = logs.Matching("check record broken");
  ASSERT_EQ(broken.size(), 1u) << logs.Text();
  EXPECT_NE(broken[0].find("record changed after it was written: line 1"), std::string::npos)
      << broken[0];
  EXPECT_NE(broken[0].find("dev-0000000b"), std::string::npos) << broken[0];
}

TEST_F(ChecksApiTest, LineEditedByHandIsReported) {
  ASSERT_NO_FATAL_FAILURE(startOpen());
  poll("1000", "4");
  ASSERT_EQ(post("/api/checks", kPassed).status, 200);
  ASSERT_EQ(post("/api/checks", kFailed).status, 200);
  ASSERT_EQ(post("/api/checks", kPassed).status, 200);
  HttpResponse status = get("/api/status");
  EXPECT_EQ(status.body.find("check_record_error"), std::string::npos) << status.body;

  // Someone turns the failure into a pass in the file itself.
  Result<std::string> bytes = platform::ReadFile(checkFile());
  ASSERT_TRUE(bytes);
  std::string edited = *bytes;
  size_t at = edited.find(R"("outcome":"fail")");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 16, R"("outcome":"pass")");
  testing::WriteFileOrDie(checkFile(), edited);

  const std::string text = "record changed after it was written: line 2";
  EXPECT_NE(get("/api/status").body.find(R"("check_record_error":")" + text + "\""),
            std::string::npos);
  EXPECT_NE(get("/api/checks").body.find(R"("intact":false,"text":")" + text + "\""),
            std::string::npos);
}

TEST_F(ChecksApiTest, CheckThatCannotBeWrittenIsNotReportedAsRecorded) {
  ASSERT_NO_FATAL_FAILURE(startOpen());
  // The record file's place is taken by a directory.
  ASSERT_TRUE(platform::MkdirAll(checkFile(), 0700));
  HttpResponse r = post("/api/checks", kPassed);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("failed to record check: read check record: ")) << r.body;
}

TEST_F(ChecksApiTest, DownloadHoldsTheRecordedChecks) {
  ASSERT_NO_FATAL_FAILURE(startOpen("cw3"));
  storage::Event settings;
  settings.Timestamp = Time::Now();
  settings.Command = "product_settings";
  settings.Success = true;
  settings.Data = {{"nominal", "0150"}};
  ASSERT_TRUE(store_->Append(settings));
  storage::Event stats = settings;
  stats.Command = "current_stats";
  stats.Data = {{"mean_weight", "150.4"}, {"packs_accepted", "300"}, {"packs_rejected_total", "2"}};
  ASSERT_TRUE(store_->Append(stats));
  ASSERT_EQ(
      post("/api/checks",
           R"j({"who":"=cmd()","test_weight_g":500,"shown_weight_g":500.1,"tolerance_g":0.5,)j"
           R"j("note":"before lunch, line 2"})j")
          .status,
      200);
  HttpResponse csv = get("/api/export/checks");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Disposition"),
            "attachment; filename=\"tessaline-dev-0000000a-checks.csv\"");
  ASSERT_TRUE(csv.body.starts_with("\xEF\xBB\xBFseq,time_local,time_utc,")) << csv.body;
  EXPECT_NE(csv.body.find(
                ",cw3,check,\"test weight 500 g, shown 500.1 g (tolerance 0.5 g)\",pass,'=cmd(),"
                "\"before lunch, line 2\",,,"),
            std::string::npos)
      << csv.body;
  EXPECT_NE(csv.body.find(",2,300,150.4,0150,"), std::string::npos) << csv.body;

  // The report carries the checks after its own figures.
  HttpResponse report = get("/api/report");
  ASSERT_EQ(report.status, 200);
  EXPECT_NE(report.body.find(
                R"(,"verification":{"integrity":{"intact":true,"text":"chain intact, 1 record",)"),
            std::string::npos)
      << report.body;
  EXPECT_TRUE(report.body.ends_with("}}\n")) << report.body;

  // A closed session without checks downloads only the heading.
  HttpResponse closed = get("/api/devices/dev-0000000b/export/checks");
  ASSERT_EQ(closed.status, 200);
  EXPECT_EQ(std::count(closed.body.begin(), closed.body.end(), '\n'), 1);
  EXPECT_EQ(get("/api/devices/dev-00000fff/checks").status, 404);
}

}  // namespace
}  // namespace linetally::handlers
