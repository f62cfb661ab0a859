// The alarms through the API: rules listed, changed from a dashboard with
// who changed them and kept in the state directory, bad changes refused with
// their reasons, a foreign Host refused; an alarm raised from the recorded
// polls is listed, counted in the status and acknowledged once.

#include "internal/handlers/alarm_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/alarms/alarm_file.h"
#include "internal/alarms/rule_file.h"
#include "internal/base/platform.h"
#include "internal/storage/event.h"
#include "internal/storage/store.h"
#include "internal/notify/webhook.h"
#include "tests/common/fake_clock.h"
#include "tests/common/loopback.h"
#include "tests/handlers/api_fixture.h"

namespace linetally::handlers {
namespace {

using testing::ApiTest;
using testing::ClosedSession;
using testing::HttpResponse;

class AlarmApiTest : public ApiTest {
 protected:
  // An open checkweigher session attached to its event file, and the
  // alarm routes over it (their watcher not started: the test looks).
  void startOpen() {
    sessions::State registry;
    sessions::DeviceRecord open = ClosedSession("dev-0000000a", 0);
    open.DisconnectedAt.reset();
    open.ConnectedAt = clock_.WallNow().TruncateToSecond();
    registry.CurrentDevice = open;
    startApi(registry, &clock_);
    ASSERT_TRUE(store_->Rotate(dataPath(open.DataFile)));
    alarms_ = std::make_shared<AlarmRoutes>(store_.get(), sessions_.get(), dir_.path(), &clock_);
    AlarmRoutes::Register(*router_, alarms_);
    api_->SetAlarms(alarms_);
  }

  void poll(const std::string& mean_weight) {
    storage::Event settings;
    settings.Timestamp = clock_.WallNow();
    settings.DeviceIP = "192.168.1.50";
    settings.Command = "product_settings";
    settings.Success = true;
    settings.Data = {{"nominal", "500.0"}};
    storage::Event stats = settings;
    stats.Command = "current_stats";
    stats.Data = {{"mean_weight", mean_weight}};
    ASSERT_TRUE(store_->AppendPoll(std::vector<storage::Event>{settings, stats}));
  }

  // The routes (held by the router and the handler too) go before the
  // clock their notifier waits on.
  void TearDown() override {
    ApiTest::TearDown();
    router_.reset();
    api_.reset();
    alarms_.reset();
  }

  testing::FakeClock clock_;
  std::shared_ptr<AlarmRoutes> alarms_;
};

TEST_F(AlarmApiTest, RulesChangedWithWhoAndKept) {
  startOpen();
  HttpResponse rules = get("/api/alarms/rules");
  ASSERT_EQ(rules.status, 200);
  EXPECT_NE(rules.body.find(
                R"({"rule":"device_offline","label":"Device offline","enabled":true,"unit":"s",)"
                R"("figure":30,"min":5,"max":86400})"),
            std::string::npos)
      << rules.body;
  EXPECT_NE(rules.body.find(R"("settings":"defaults","settings_problem":null,"changes":[])"),
            std::string::npos);

  HttpResponse changed = post("/api/alarms/rules",
                              R"({"by":"Ann","rules":{"no_data":{"enabled":false,"figure":90}}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_NE(changed.body.find(
                R"("rule":"no_data","label":"No data","enabled":false,"unit":"s","figure":90)"),
            std::string::npos)
      << changed.body;
  EXPECT_NE(changed.body.find(R"("by":"Ann","change":"No data: off, 90 s")"), std::string::npos)
      << changed.body;
  EXPECT_NE(changed.body.find(R"("settings":"saved")"), std::string::npos);

  // Kept in the state directory for the next start.
  alarms::RuleFile reread(dir_.path(), &clock_);
  EXPECT_FALSE(reread.Rules()[alarms::AlarmKind::kNoData].enabled);
  EXPECT_FALSE(alarms_->book().Rules()[alarms::AlarmKind::kNoData].enabled)
      << "the book still judges by the old rules";
}

TEST_F(AlarmApiTest, BadChangesAndForeignHostsRefused) {
  startOpen();
  struct Case {
    std::string body;
    testing::HttpHeaders headers;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"{", {}, 400, "invalid JSON body: expected an object with \"by\" and \"rules\""},
      {R"({"by":"Ann","rules":{"t1t2_over":{"figure":"high"}}})",
       {},
       400,
       "t1t2_over: figure must be a number"},
      {R"({"by":"Ann","rules":{"device_offline":{"figure":1}}})",
       {},
       400,
       "Device offline must be between 5 and 86400 s"},
      {R"({"by":"Ann","rules":{"no_data":{"enabled":false}}})",
       {{"Origin", "http://attacker.example"}},
       403,
       "cross-origin request refused"},
  };
  for (const Case& c : cases) {
    HttpResponse r = post("/api/alarms/rules", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  EXPECT_EQ(alarms_->book().Rules(), alarms::DefaultRules());
  EXPECT_FALSE(platform::ReadFile(dir_.Join(alarms::kRuleFileName)).has_value())
      << "a refused change was saved";
}

TEST_F(AlarmApiTest, DamagedSettingsFileIsShownAndDefaultsApply) {
  testing::WriteFileOrDie(dir_.Join(alarms::kRuleFileName), "{\"rules\":");
  startOpen();
  HttpResponse rules = get("/api/alarms/rules");
  EXPECT_NE(rules.body.find(
                R"("settings":"damaged","settings_problem":"alarm-rules.json: not a JSON object; )"
                R"(the defaults apply")"),
            std::string::npos)
      << rules.body;
}

TEST_F(AlarmApiTest, AlarmFromPollsListedCountedAndAcknowledged) {
  startOpen();
  alarms_->Look(true);  // the check is due now; overdue only after the rule's 15 minutes
  poll("500.2");
  alarms_->Look(false);
  EXPECT_TRUE(get("/api/alarms")
                  .body.starts_with(
                      R"({"active":[],"ended":[],"notifications":{"webhook":{"state":"off",)"));

  poll("499.1");
  alarms_->Look(false);
  HttpResponse list = get("/api/alarms");
  ASSERT_EQ(list.status, 200);
  const std::string started = FormatRFC3339(clock_.WallNow());
  EXPECT_TRUE(list.body.starts_with(
      R"({"active":[{"id":1,"rule":"weight_under_nominal","label":"Mean weight under nominal",)"
      R"("text":"mean weight 499.1 g under nominal 500 g","started":")" +
      started +
      R"(","acknowledged_at":null,"acknowledged_by":null,"ended":null,"session":"dev-0000000a",)"
      R"("figure":0,"unit":"g"}],"ended":[],)"))
      << list.body;
  const HttpResponse status = get("/api/status");
  EXPECT_TRUE(status.body.ends_with(",\"active_alarms\":1}\n")) << status.body;

  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string text;  // the error text; empty: success
  };
  const Case cases[] = {
      {"/api/alarms/1/acknowledge", "{}", 400, "name is required"},
      {"/api/alarms/9/acknowledge", R"({"by":"Ann"})", 404, "alarm not found"},
      {"/api/alarms/x/acknowledge", R"({"by":"Ann"})", 404, "alarm not found"},
      {"/api/alarms/1/acknowledge", R"({"by":"Ann"})", 200, ""},
      {"/api/alarms/1/acknowledge", R"({"by":"Bob"})", 409, "alarm already acknowledged"},
  };
  for (const Case& c : cases) {
    HttpResponse r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text + "\n") << c.target;
    }
  }
  EXPECT_NE(get("/api/alarms")
                .body.find(R"("acknowledged_at":")" + started + R"(","acknowledged_by":"Ann")"),
            std::string::npos);

  // Back in limits: ended once the clear span has passed.
  poll("500.0");
  alarms_->Look(false);
  clock_.Advance(alarms::kClearAfter);
  alarms_->Look(false);
  list = get("/api/alarms");
  EXPECT_TRUE(list.body.starts_with(R"({"active":[],"ended":[{"id":1,)")) << list.body;
  EXPECT_TRUE(get("/api/status").body.ends_with(",\"active_alarms\":0}\n"));
}

// The alarms outlive the program: an alarm active at a stop carries on when
// its condition is seen again after the start (the same alarm, with its
// acknowledgement) and ends when it is not; the session's report lists each
// alarm with its rule, figure, start, acknowledgement and end.
TEST_F(AlarmApiTest, AlarmsKeptAcrossARestartAndListedInTheReport) {
  startOpen();
  alarms_->Look(true);
  poll("499.1");
  alarms_->Look(false);
  const std::string started = FormatRFC3339(clock_.WallNow());
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_EQ(post("/api/alarms/1/acknowledge", R"({"by":"Ann"})").status, 200);
  const std::string acked = FormatRFC3339(clock_.WallNow());

  const std::string alarm_file = dataPath("alarms-dev-0000000a.jsonl");
  std::string lines = testing::ReadFileOrEmpty(alarm_file);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;

  HttpResponse report = get("/api/report");
  ASSERT_EQ(report.status, 200);
  EXPECT_TRUE(report.body.ends_with(
      R"("alarms":{"alarms":[{"id":1,"rule":"weight_under_nominal","label":"Mean weight under nominal",)"
      R"("text":"mean weight 499.1 g under nominal 500 g","started":")" +
      started + R"(","acknowledged_at":")" + acked +
      R"(","acknowledged_by":"Ann","ended":null,"session":"dev-0000000a","figure":0,"unit":"g"}],)"
      R"("active":1,"left_out":0,"earlier_not_read":false,"skipped_lines":0,"error":null}})"
      "\n"))
      << report.body;

  // The program stops (the routes go) and starts again on the same folder.
  clock_.Advance(std::chrono::minutes(3));
  {
    AlarmRoutes again(store_.get(), sessions_.get(), dir_.path(), &clock_);
    std::vector<alarms::Alarm> active = again.book().Active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].id, 1);
    EXPECT_EQ(active[0].acknowledged_by, "Ann");
    again.Look(true);
    poll("498.0");  // still under: the same alarm, no second one
    again.Look(false);
    clock_.Advance(alarms::kClearAfter);
    again.Look(false);
    ASSERT_EQ(again.book().Active().size(), 1u);
    EXPECT_EQ(again.book().Active()[0].id, 1);
    EXPECT_EQ(again.book().All().size(), 1u);
  }
  {
    // Started again; this time the weight is back in limits: the alarm
    // ends one clear span after the start.
    AlarmRoutes again(store_.get(), sessions_.get(), dir_.path(), &clock_);
    again.Look(true);
    poll("500.5");
    again.Look(false);
    EXPECT_EQ(again.book().ActiveCount(), 1);
    clock_.Advance(alarms::kClearAfter);
    again.Look(false);
    EXPECT_EQ(again.book().ActiveCount(), 0);
    poll("497.0");
    again.Look(false);
    ASSERT_EQ(again.book().ActiveCount(), 1);
    EXPECT_EQ(again.book().Active()[0].id, 2) << "a new alarm reused an id of the file";
  }
  report = get("/api/report");
  EXPECT_NE(report.body.find(R"("ended":")" + FormatRFC3339(clock_.WallNow()) +
                             R"(","session":"dev-0000000a")"),
            std::string::npos)
      << report.body;
  EXPECT_NE(report.body.find(R"(,"active":1,"left_out":0,)"), std::string::npos) << report.body;
}

// An alarm left active in the file of a session that was closed while the
// program was away (it stopped right after the disconnect) ends at the
// session's end, in the file too; the closed session's report lists it.
TEST_F(AlarmApiTest, AnAlarmOfASessionClosedMeanwhileEndsAtTheSessionsEnd) {
  sessions::State registry;
  const sessions::DeviceRecord closed = ClosedSession("dev-00000001", 0);
  registry.DeviceHistory.push_back(closed);
  startApi(registry, &clock_);
  alarms::Alarm left;
  left.id = 4;
  left.kind = alarms::AlarmKind::kDeviceOffline;
  left.session = closed.ID;
  left.figure = 30;
  left.text = "device not answering";
  left.started = Time{closed.DisconnectedAt->seconds - 100, 0, 0};
  ASSERT_TRUE(platform::MkdirAll(dataPath(""), 0750));
  testing::WriteFileOrDie(dataPath("alarms-dev-00000001.jsonl"),
                          alarms::AlarmStepLine(alarms::AlarmStep::kStarted, left) + "\n");
  alarms_ = std::make_shared<AlarmRoutes>(store_.get(), sessions_.get(), dir_.path(), &clock_);
  AlarmRoutes::Register(*router_, alarms_);
  alarms_->Look(true);

  const std::string ended = R"("ended":")" + FormatRFC3339(*closed.DisconnectedAt) + R"(")";
  HttpResponse list = get("/api/alarms");
  EXPECT_NE(list.body.find(R"({"active":[],"ended":[{"id":4,)"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(ended), std::string::npos) << list.body;
  HttpResponse report = get("/api/devices/dev-00000001/report");
  ASSERT_EQ(report.status, 200);
  EXPECT_NE(
      report.body.find(ended + R"(,"session":"dev-00000001","figure":30,"unit":"s"}],"active":0,)"),
      std::string::npos)
      << report.body;

  // Acknowledged afterwards: recorded in that session's file.
  ASSERT_EQ(post("/api/alarms/4/acknowledge", R"({"by":"Bo"})").status, 200);
  EXPECT_NE(get("/api/devices/dev-00000001/report").body.find(R"("acknowledged_by":"Bo")"),
            std::string::npos);
  EXPECT_NE(get("/api/alarms")
                .body.find(R"("history":{"waiting":0,"dropped":0,"error":null,"read_error":null})"),
            std::string::npos);
}

}  // namespace
}  // namespace linetally::handlers

namespace linetally::handlers {
namespace {

// With a webhook set on the workstation, an alarm's start is posted there
// as a small JSON document with the secret header, and the list shows it
// as sent.
TEST_F(AlarmApiTest, AlarmStartPostedToTheWebhook) {
  if (!notify::NotificationsBuilt()) GTEST_SKIP() << "not built with notifications";
  testing::LoopbackListener receiver;
  testing::WriteFileOrDie(dir_.Join("secret.txt"), "s3cret\n");
  testing::WriteFileOrDie(dir_.Join(notify::kNotificationFileName),
                          R"({"webhook_url":"http://127.0.0.1:)" + std::to_string(receiver.port()) +
                              R"(/hook","secret_header":"X-Line-Secret","secret_file":)" +
                              QuoteText(dir_.Join("secret.txt")) + "}");
  startOpen();
  alarms_->StartNotifications();
  alarms_->Look(true);
  poll("480.0");
  alarms_->Look(false);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_ptr<testing::LoopbackConnection> c = receiver.Accept(deadline);
  ASSERT_TRUE(c);
  std::string request;
  while (request.find("\"unit\":\"g\"}}") == std::string::npos &&
         c->ReceiveSome(deadline, &request) == testing::LoopbackConnection::Received::kData) {
  }
  ASSERT_TRUE(c->SendAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(request.find("\r\nX-Line-Secret: s3cret\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find(R"({"event":"started","alarm":{"id":1,"rule":"weight_under_nominal",)"),
            std::string::npos)
      << request;
  bool sent = false;
  for (int i = 0; i < 500 && !sent; ++i) {
    sent = get("/api/alarms")
               .body.find(R"("notifications":{"webhook":{"state":"on","pending":0,"sent":1,)") !=
           std::string::npos;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sent) << get("/api/alarms").body;
}

// An alarm file that cannot be read back stops nothing: the page is told,
// new alarms take ids that cannot repeat one in the file, and the steps the
// disk refuses wait and are shown as waiting.
TEST_F(AlarmApiTest, AnAlarmFileThatCannotBeReadIsShownAndItsIdsAreNotReused) {
  ASSERT_TRUE(
      platform::MkdirAll(dataPath("alarms-dev-0000000a.jsonl"), 0750));  // a folder in its place
  startOpen();
  HttpResponse list = get("/api/alarms");
  EXPECT_NE(list.body.find(R"("read_error":"read alarm record: )"), std::string::npos) << list.body;
  alarms_->Look(true);
  poll("490.0");
  alarms_->Look(false);
  std::vector<alarms::Alarm> active = alarms_->book().Active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_GE(active[0].id, clock_.WallNow().seconds)
      << "a new alarm may repeat an id of the unread file";
  list = get("/api/alarms");
  EXPECT_NE(list.body.find(R"("history":{"waiting":1,"dropped":0,"error":"write alarm record: )"),
            std::string::npos)
      << list.body;
}

}  // namespace
}  // namespace linetally::handlers
