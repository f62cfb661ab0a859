// The notification settings through the API: read and changed from the
// workstation with the secrets never returned (only whether one is set) and
// kept across a second change; refused with their reasons, from another
// host with 403 and a clear text; a damaged settings file stops nothing and
// is shown. And the way out: an alarm's start mailed to a local SMTP sink.

#include "internal/handlers/notification_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/platform.h"
#include "internal/handlers/alarm_routes.h"
#include "internal/notify/webhook.h"
#include "internal/storage/event.h"
#include "internal/storage/store.h"
#include "tests/common/fake_clock.h"
#include "tests/common/files.h"
#include "tests/common/platform_testing.h"
#include "tests/handlers/api_fixture.h"
#include "tests/notify/smtp_sink.h"

namespace linetally::handlers {
namespace {

using testing::ApiTest;
using testing::HttpResponse;

// The exact body of each 403 given because the peer is not on the workstation; the cases below
// compare bodies whole, so any change to the handler's wording must be copied here.
constexpr char kNotLocal[] =
    "notification settings are open only on the workstation itself (open the page there at "
    "localhost)\n";

// Wires NotificationRoutes onto the ApiTest router, with a Channels object reading the test
// directory; each test calls start() itself, after writing any files it wants read, because the
// first Reload happens there.
class NotificationApiTest : public ApiTest {
 protected:
  // startApi must come first: it creates router_, which Register adds to, and hands clock_ to the
  // API.
  void start() {
    startApi({}, &clock_);
    // Channels reads its settings from dir_ on Reload, so a file written before start() is what
    // the first GET reports.
    channels_ = std::make_shared<notify::Channels>(&clock_, dir_.path());
    channels_->Reload();
    // The locality check closes over from_other_host_, so a test can flip the answer between
    // requests without restarting; a loopback peer counts as local only while the flag is false.
    auto routes = std::make_shared<NotificationRoutes>(channels_, [this](std::string_view peer) {
      return !from_other_host_ && IsLoopbackPeer(peer);
    });
    NotificationRoutes::Register(*router_, routes);
  }

  // After ApiTest's teardown, router_ is released before channels_, so the routes it holds, and
  // their share of the channels, go first.
  void TearDown() override {
    ApiTest::TearDown();
    router_.reset();
    channels_.reset();
  }

  // Reads a file from the test directory; a file that is not there gives an empty string.
  std::string file(const std::string& name) { return testing::ReadFileOrEmpty(dir_.Join(name)); }

  testing::FakeClock clock_;
  std::shared_ptr<notify::Channels> channels_;
  bool from_other_host_ = false;
};

// Covers the round trip: a first read on an empty folder, then a full change, then two partial
// changes.
TEST_F(NotificationApiTest, ChangedFromTheWorkstationSecretsNeverReturned) {
  // As under %ProgramData%: every user may read what the folder holds.
  ASSERT_TRUE(platform::LetEveryoneRead(dir_.path()));
  start();
  // With no settings file, the state is "none" and the webhook URL is empty.
  HttpResponse empty = get("/api/notifications");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(
      empty.body.starts_with(R"({"settings":"none","settings_problem":null,"webhook_url":"",)"))
      << empty.body;

  // Posts every field at once, with both secrets in plain text in the body.
  HttpResponse changed = post(
      "/api/notifications",
      R"({"webhook_url":"http://127.0.0.1:9/hook","secret_header":"X-Line-Secret",)"
      R"("webhook_secret":"hook-s3cret","smtp_host":"relay.plant.test","smtp_user":"lt",)"
      R"("smtp_password":"mail-s3cret","mail_from":"lt@plant.test","mail_to":["qa@plant.test"]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The reply echoes each plain setting but shows both secrets only as "set"; smtp_port and
  // smtp_ca_file were not posted and come back as 587 and empty.
  EXPECT_NE(
      changed.body.find(
          R"("settings":"read","settings_problem":null,"webhook_url":"http://127.0.0.1:9/hook",)"
          R"("secret_header":"X-Line-Secret","webhook_secret":"set","smtp_host":"relay.plant.test",)"
          R"("smtp_port":587,"smtp_user":"lt","smtp_password":"set","smtp_ca_file":"",)"
          R"("mail_from":"lt@plant.test","mail_to":["qa@plant.test"],)"),
      std::string::npos)
      << changed.body;
  // The channel states are only checked when the build includes notifications.
  if (notify::NotificationsBuilt()) {
    EXPECT_NE(changed.body.find(R"("channels":{"webhook":{"state":"on",)"), std::string::npos)
        << changed.body;
    EXPECT_NE(changed.body.find(R"("email":{"state":"on",)"), std::string::npos) << changed.body;
  }
  // Neither secret may appear in the reply or in the main settings file; each goes to its own
  // file, ending in a newline.
  for (const std::string secret : {"hook-s3cret", "mail-s3cret"}) {
    EXPECT_EQ(changed.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(file(notify::kNotificationFileName).find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(file(notify::kWebhookSecretFileName), "hook-s3cret\n");
  EXPECT_EQ(file(notify::kSmtpPasswordFileName), "mail-s3cret\n");
  // Yet the secrets are this user's alone.
  for (const char* name : {notify::kWebhookSecretFileName, notify::kSmtpPasswordFileName}) {
    // The others list names who besides the owner has access; it must be empty even though
    // LetEveryoneRead opened the folder to every user.
    Result<platform::FileAccess> access = platform::ReadFileAccess(dir_.Join(name));
    ASSERT_TRUE(access) << access.error().message();
    EXPECT_EQ(access->others, std::vector<std::string>{}) << name;
  }

  // A change of one setting keeps the rest, secrets included.
  HttpResponse port = post("/api/notifications", R"({"smtp_port":2525})");
  // A POST holding only smtp_port merges into the stored settings, so the earlier secrets and
  // login stay.
  ASSERT_EQ(port.status, 200) << port.body;
  EXPECT_NE(port.body.find(R"("webhook_secret":"set",)"), std::string::npos) << port.body;
  EXPECT_NE(port.body.find(R"("smtp_port":2525,"smtp_user":"lt","smtp_password":"set",)"),
            std::string::npos)
      << port.body;
  // Loading the file from disk, rather than asking the API, shows that the secret values
  // themselves survived and not only their "set" flag.
  Result<notify::NotificationSettings> reread = notify::LoadNotificationSettings(dir_.path());
  ASSERT_TRUE(reread.has_value()) << reread.error().message();
  EXPECT_EQ(reread->mail.password, "mail-s3cret");
  EXPECT_EQ(reread->webhook.secret, "hook-s3cret");
  EXPECT_EQ(reread->mail.port, 2525);

  // Taking the login away takes its password with it.
  HttpResponse no_login = post("/api/notifications", R"({"smtp_user":""})");
  // Emptying smtp_user also drops the stored password, so it is reported as "not set".
  ASSERT_EQ(no_login.status, 200) << no_login.body;
  EXPECT_NE(no_login.body.find(R"("smtp_user":"","smtp_password":"not set",)"), std::string::npos)
      << no_login.body;
}

// Each case goes out on a fresh connection through Fetch, with from_other_host_ set for that case
// just before.
TEST_F(NotificationApiTest, RefusedChangesAndOtherHosts) {
  start();
  struct Case {
    std::string method;
    std::string body;
    testing::HttpHeaders headers;
    bool other_host;
    int status;
    std::string text;
  };
  // The cases cover a body that is not an object, a port out of range, a dotted host that is no
  // full address, a scheme other than http, a key allowed only in the file, a header without its
  // secret and a misspelt key; a foreign Origin header gives 403, and a peer on another host is
  // refused for GET as well as POST.
  const Case cases[] = {
      {"POST", "{", {}, false, 400, "not a JSON object\n"},
      {"POST", R"({"smtp_port":0})", {}, false, 400, "smtp_port must be between 1 and 65535\n"},
      {"POST",
       R"({"smtp_host":"10.1","mail_from":"a@b","mail_to":["c@d"]})",
       {},
       false,
       400,
       "smtp_host must be a host name or an IP address\n"},
      {"POST",
       R"({"webhook_url":"ftp://x/"})",
       {},
       false,
       400,
       "webhook_url must start with http:// or https://\n"},
      {"POST",
       R"({"secret_file":"/etc/shadow"})",
       {},
       false,
       400,
       "secret_file is set on the workstation's file only\n"},
      {"POST",
       R"({"webhook_url":"https://x/","secret_header":"X-S"})",
       {},
       false,
       400,
       "secret_header needs a webhook_secret\n"},
      {"POST", R"({"smtp_pasword":"x"})", {}, false, 400, "unknown setting: smtp_pasword\n"},
      {"POST",
       R"({"webhook_url":"https://x/"})",
       {{"Origin", "http://attacker.example"}},
       false,
       403,
       "cross-origin request refused\n"},
      {"POST", R"({"webhook_url":"https://x/"})", {}, true, 403, kNotLocal},
      {"GET", "", {}, true, 403, kNotLocal},
  };
  // The case's body is printed with any failure, since several cases share a method and status.
  for (const Case& c : cases) {
    from_other_host_ = c.other_host;
    HttpResponse r = testing::Fetch(port(), c.method, "/api/notifications", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // Once all cases have run, the settings file must still not exist: no refused POST wrote
  // anything.
  EXPECT_FALSE(platform::ReadFile(dir_.Join(notify::kNotificationFileName)).has_value())
      << "a refused change was saved";
}

// A settings file cut off mid-object is written before start(), so the first Reload meets it.
TEST_F(NotificationApiTest, DamagedFileStopsNothingAndIsShown) {
  testing::WriteFileOrDie(dir_.Join(notify::kNotificationFileName),
                          R"({"smtp_host":"relay.plant.test",)");
  start();
  // The same problem text is expected twice: as settings_problem at the top of the reply and as
  // the error closing the channels block.
  const std::string problem = "notifications.json: not a JSON object; no notifications are sent";
  HttpResponse read = get("/api/notifications");
  ASSERT_EQ(read.status, 200);
  // The channel details only exist in builds with notifications; the top-level state is checked
  // below either way.
  if (notify::NotificationsBuilt()) {
    EXPECT_TRUE(
        read.body.starts_with(R"({"settings":"damaged","settings_problem":")" + problem + R"(",)"))
        << read.body;
    EXPECT_NE(
        read.body.find(
            R"("channels":{"webhook":{"state":"off","reason":"the settings file is damaged"},)"),
        std::string::npos)
        << read.body;
    EXPECT_NE(read.body.find(R"(,"error":")" + problem + R"("}})"), std::string::npos) << read.body;
  }
  // A change from the page replaces the damaged file.
  HttpResponse changed = post("/api/notifications", R"({"webhook_url":"http://127.0.0.1:9/hook"})");
  // A valid POST overwrites the damaged file, after which the state is "read" with no problem.
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(changed.body.starts_with(R"({"settings":"read","settings_problem":null,)"))
      << changed.body;
}

// Peers come as "host:port", with IPv6 hosts in brackets. Any 127.x address, ::1 and an
// IPv4-mapped 127 address count as loopback. LAN and mapped LAN addresses, link-local, a name
// beginning with 127 and an empty peer do not.
TEST(LoopbackPeerTest, OnlyThisMachinesLoopbackAddresses) {
  struct Case {
    std::string peer;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:53412", true},      {"127.0.0.2:80", true},
      {"[::1]:53412", true},          {"[::ffff:127.0.0.1]:1", true},
      {"192.168.1.20:53412", false},  {"10.0.0.1:1", false},
      {"[::ffff:10.0.0.1]:1", false}, {"[fe80::1]:1", false},
      {"127.evil:1", false},          {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackPeer(c.peer), c.loopback) << c.peer;
}

// An alarm's start goes out as an e-mail to the recipients through the
// relay, with STARTTLS and the login from the settings file.
TEST_F(ApiTest, AlarmStartMailedThroughTheRelay) {
  // Skips when notifications are not built in, or when the tools the local SMTP sink needs are
  // absent.
  if (!notify::NotificationsBuilt()) GTEST_SKIP() << "not built with notifications";
  if (!testing::HaveSmtpSink())
    GTEST_SKIP() << "python3-aiosmtpd or openssl missing (scripts/install-deps)";
  // The test cannot go on unless the sink is listening; its log is printed otherwise.
  testing::SmtpSink sink("normal");
  ASSERT_TRUE(sink.up()) << sink.log();
  // The password reaches the client through smtp_password_file, and the sink's own ca.pem is given
  // as smtp_ca_file so the TLS check can succeed against it.
  testing::WriteFileOrDie(dir_.Join("smtp-password.txt"),
                          std::string(testing::kSinkPassword) + "\n");
  testing::WriteFileOrDie(
      dir_.Join(notify::kNotificationFileName),
      R"({"smtp_host":"127.0.0.1","smtp_port":)" + std::to_string(sink.port()) +
          R"(,"smtp_user":"linetally","smtp_password_file":")" + dir_.Join("smtp-password.txt") +
          R"(","smtp_ca_file":")" + sink.Join("ca.pem") +
          R"(","mail_from":"linetally@plant.test","mail_to":["qa@plant.test"]})");
  testing::FakeClock clock;
  sessions::State registry;
  // The current device is an open session: its disconnect time is removed and its connect time set
  // to the fake clock's now, cut to whole seconds.
  sessions::DeviceRecord open = testing::ClosedSession("dev-0000000b", 0);
  open.DisconnectedAt.reset();
  open.ConnectedAt = clock.WallNow().TruncateToSecond();
  registry.CurrentDevice = open;
  startApi(registry, &clock);
  // Points the store at the session's data file before any poll is appended.
  ASSERT_TRUE(store_->Rotate(dataPath(open.DataFile)));
  auto alarms = std::make_shared<AlarmRoutes>(store_.get(), sessions_.get(), dir_.path(), &clock);
  AlarmRoutes::Register(*router_, alarms);
  // StartNotifications comes before both Look calls, so the alarm start found by the second Look
  // has a sender.
  alarms->StartNotifications();
  alarms->Look(true);
  // One poll of two events: nominal 500 in the settings and a mean weight of 480 in the stats, 20
  // under nominal, which the second Look turns into the "Mean weight under nominal" alarm.
  storage::Event settings;
  settings.Timestamp = clock.WallNow();
  settings.DeviceIP = "192.168.1.50";
  settings.Command = "product_settings";
  settings.Success = true;
  settings.Data = {{"nominal", "500.0"}};
  storage::Event stats = settings;
  stats.Command = "current_stats";
  stats.Data = {{"mean_weight", "480.0"}};
  ASSERT_TRUE(store_->AppendPoll(std::vector<storage::Event>{settings, stats}));
  alarms->Look(false);

  // Waits up to 20 s for the first mail; on failure it prints the alarms state and the sink log.
  ASSERT_TRUE(testing::WaitUntil([&] { return !sink.Mail(1).empty(); }, std::chrono::seconds(20)))
      << get("/api/alarms").body << "\n"
      << sink.log();
  const std::string mail = sink.Mail(1);
  // Header lines end in CRLF, and the body starts after the blank line, hence the leading
  // "\r\n\r\n" in the next search.
  EXPECT_NE(mail.find("\r\nSubject: Alarm started: Mean weight under nominal\r\n"),
            std::string::npos)
      << mail;
  EXPECT_NE(
      mail.find("\r\n\r\nMean weight under nominal: mean weight 480 g under nominal 500 g\r\n"),
      std::string::npos)
      << mail;
  // After delivery, the alarms API counts the mail as sent, with none pending.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return get("/api/alarms").body.find(R"("email":{"state":"on","pending":0,"sent":1,)") !=
           std::string::npos;
  })) << get("/api/alarms").body;
  // The router is released before alarms->Stop(), so no request reaches the alarm routes while
  // they stop.
  router_.reset();
  alarms->Stop();
}

}  // namespace
}  // namespace linetally::handlers
