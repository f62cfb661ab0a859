// The e-mail sender against a local SMTP sink (Python's aiosmtpd on
// 127.0.0.1) that requires STARTTLS with a certificate the test makes: a
// mail is delivered with its envelope and headers; a wrong password, a
// certificate of another CA, a relay without STARTTLS, a closed port and a
// relay that hangs in DATA are failures with their causes, each attempt
// within its bound; the password shows in no log record, text or state.
// And the message itself: headers, line ends and text beyond ASCII.

#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "internal/notify/channels.h"
#include "internal/notify/mail.h"
#include "internal/notify/webhook.h"
#include "tests/common/fake_clock.h"
#include "tests/common/files.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback.h"
#include "tests/common/platform_testing.h"
#include "tests/common/temp_dir.h"
#include "tests/notify/smtp_sink.h"

namespace linetally::notify {
namespace {

using namespace std::chrono_literals;

using testing::kSinkPassword;
using testing::SmtpSink;

// The notification build is checked before the sink's tools; each GTEST_SKIP returns from the
// test, so the macro must come first in a test body, and the second skip belongs to the second if
// alone.
#define SKIP_WITHOUT_SINK()                                                  \
  if (!NotificationsBuilt()) GTEST_SKIP() << "not built with notifications"; \
  if (!testing::HaveSmtpSink())                                              \
  GTEST_SKIP() << "python3-aiosmtpd or openssl missing (scripts/install-deps)"

TEST(MailTest, DeliveredThroughStartTlsWithTheLogin) {
  SKIP_WITHOUT_SINK();
  SmtpSink sink("normal");
  ASSERT_TRUE(sink.up()) << sink.log();
  auto sender = NewMailSender(sink.Settings());
  ASSERT_TRUE(sender.has_value()) << sender.error().message();
  // One send covers the whole way: STARTTLS, the login from the sink's settings, the envelope and
  // the message.
  Status sent = (*sender)->Send(
      MailItem("Alarm started: Device offline", "Device offline: no answer for 31 s\n"));
  ASSERT_TRUE(sent.has_value()) << sent.error().message() << "\n" << sink.log();
  // The sink's record starts with the envelope, one RCPT TO per recipient in the settings' order,
  // and then the message as sent, with CRLF line ends; the text's bare "\n" must come out as
  // "\r\n".
  const std::string mail = sink.Mail(1);
  EXPECT_TRUE(mail.starts_with(
      "MAIL FROM: linetally@plant.test\nRCPT TO: qa@plant.test\nRCPT TO: line3@plant.test\n"))
      << mail;
  EXPECT_NE(mail.find("\r\nSubject: Alarm started: Device offline\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\r\nTo: qa@plant.test, line3@plant.test\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\r\n\r\nDevice offline: no answer for 31 s\r\n"), std::string::npos) << mail;
}

TEST(MailTest, FailuresSayWhyWithinTheAttemptBound) {
  SKIP_WITHOUT_SINK();
  struct Case {
    std::string name;
    std::string mode;
    std::function<void(MailSettings&)> change;
    std::string error;  // a part of the error text
  };
  // Each case changes one setting from the sink's own. "onnect" and "imeout" match the error text
  // whether or not it starts with a capital. For a CA path ending in ca.pem, inserting six
  // characters from its end gives other-ca.pem beside it.
  const Case cases[] = {
      {"wrong password", "normal", [](MailSettings& s) { s.password = "not-it"; },
       "the relay refused the login"},
      {"certificate of another CA", "normal",
       [](MailSettings& s) { s.ca_file.insert(s.ca_file.size() - 6, "other-"); },
       "SSL certificate problem"},
      {"relay without STARTTLS", "plain", [](MailSettings&) {},
       "the relay does not offer STARTTLS"},
      {"closed port", "normal", [](MailSettings& s) { s.port = testing::PickFreePort(); },
       "onnect"},
      {"relay hanging in DATA", "slow", [](MailSettings& s) { s.attempt_timeout = 1s; }, "imeout"},
  };
  for (const Case& c : cases) {
    // Each case gets its own sink, so a failed case leaves nothing queued for the next one.
    SmtpSink sink(c.mode);
    ASSERT_TRUE(sink.up()) << c.name << "\n" << sink.log();
    MailSettings settings = sink.Settings();
    c.change(settings);
    auto sender = NewMailSender(settings);
    ASSERT_TRUE(sender.has_value());
    const auto start = std::chrono::steady_clock::now();
    Status sent = (*sender)->Send(MailItem("Alarm started: Device offline", "text\n"));
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_NE(sent.error().message().find(c.error), std::string::npos)
        << c.name << ": " << sent.error().message();
    // The bound covers the whole Send, with any retries inside it. For the hanging relay it holds
    // only because of the 1 s attempt_timeout set in that case.
    EXPECT_LE(std::chrono::steady_clock::now() - start, 8s) << c.name;
    // An empty first mail means the sink accepted none, even where the failure came late in the
    // dialogue.
    EXPECT_EQ(sink.Mail(1), "") << c.name << ": a mail got through";
  }
}

// The whole way from the settings file: the password read from its file,
// a refused login retried and then shown, the password nowhere in the log,
// the state or the error.
TEST(MailTest, PasswordNeverLoggedOrShown) {
  SKIP_WITHOUT_SINK();
  SmtpSink sink("normal");
  ASSERT_TRUE(sink.up()) << sink.log();
  testing::TempDir state;
  // The file holds the sink's password with "-old" added, so every login is refused with SMTP 535.
  // Because kSinkPassword is part of this wrong password, the checks below for kSinkPassword also
  // catch the wrong one leaking.
  testing::WriteFileOrDie(state.Join("smtp-password.txt"), std::string(kSinkPassword) + "-old\n");
  testing::WriteFileOrDie(
      state.Join(kNotificationFileName),
      R"({"smtp_host":"127.0.0.1","smtp_port":)" + std::to_string(sink.port()) +
          R"(,"smtp_user":"linetally","smtp_password_file":")" + state.Join("smtp-password.txt") +
          R"(","smtp_ca_file":")" + sink.Join("ca.pem") +
          R"(","mail_from":"linetally@plant.test","mail_to":["qa@plant.test"]})");
  // The capture starts before Channels exists, so the records of the first attempt are not missed.
  testing::LogCapture log;
  // Channels waits between retries on this fake clock, so the test decides when each retry starts.
  testing::FakeClock clock;
  std::string shown;
  {
    // The block ends Channels before the checks below, so nothing is still writing to the log
    // while it is read.
    Channels channels(&clock, state.path());
    channels.Reload();
    channels.Notify("{}", MailItem("Alarm started: No data", "No data for 61 s\n"));
    // With kMaxAttempts attempts there are kMaxAttempts - 1 waits. For each one, the test waits
    // for the attempt's log record and for one waiter on the clock, then moves the clock 60 s to
    // release the next attempt.
    for (int attempt = 1; attempt < kMaxAttempts; ++attempt) {
      ASSERT_TRUE(log.WaitFor("attempt=" + std::to_string(attempt), 10s)) << log.Text();
      ASSERT_TRUE(clock.AwaitWaiters(1));
      clock.Advance(60s);
    }
    // Only after the last refused attempt is the failure logged and kept for the state.
    ASSERT_TRUE(log.WaitFor("alarm e-mail not sent", 10s)) << log.Text();
    JsonWriter json(&shown);
    channels.WriteState(json);
  }
  // The state shows the final error with the relay's SMTP code, after the retries above.
  EXPECT_NE(
      shown.find(R"x("error":"alarm e-mail not sent: the relay refused the login (SMTP 535)")x"),
      std::string::npos)
      << shown;
  EXPECT_EQ(log.Text().find(kSinkPassword), std::string::npos) << log.Text();
  EXPECT_EQ(shown.find(kSinkPassword), std::string::npos) << shown;
  EXPECT_EQ(sink.Mail(1), "");
}

TEST(MailTest, PasswordFromTheEnvironmentWithoutAFile) {
  SKIP_WITHOUT_SINK();
  SmtpSink sink("normal");
  ASSERT_TRUE(sink.up()) << sink.log();
  testing::TempDir state;
  testing::WriteFileOrDie(
      state.Join(kNotificationFileName),
      R"({"smtp_host":"127.0.0.1","smtp_port":)" + std::to_string(sink.port()) +
          R"(,"smtp_user":"linetally","smtp_ca_file":")" + sink.Join("ca.pem") +
          R"(","mail_from":"linetally@plant.test","mail_to":["qa@plant.test"]})");
  // The variable is cleared first, so the settings name no password source at all and loading them
  // must fail.
  ASSERT_TRUE(platform::SetEnv(kSmtpPasswordVariable, std::nullopt));
  Result<NotificationSettings> without = LoadNotificationSettings(state.path());
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().message(),
            "notifications.json: smtp_user needs smtp_password_file or the environment variable "
            "LINETALLY_SMTP_PASSWORD");

  ASSERT_TRUE(platform::SetEnv(kSmtpPasswordVariable, std::string(kSinkPassword)));
  Result<NotificationSettings> with = LoadNotificationSettings(state.path());
  // The variable is cleared before the result is checked, so a failing assertion cannot leave it
  // set for later tests.
  ASSERT_TRUE(platform::SetEnv(kSmtpPasswordVariable, std::nullopt));
  ASSERT_TRUE(with.has_value()) << with.error().message();
  auto sender = NewMailSender(with->mail);
  ASSERT_TRUE(sender.has_value());
  Status sent = (*sender)->Send(MailItem("Alarm ended: No data", "back\n"));
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_NE(sink.Mail(1).find("Subject: Alarm ended: No data"), std::string::npos);
}

TEST(MailTest, MessageHeadersAndText) {
  MailSettings settings;
  settings.from = "linetally@plant.test";
  settings.to = {"qa@plant.test"};
  // The Message-ID below is built from the date's first two fields, the 7 passed to ComposeMail
  // and the sender's domain.
  const Time date{1797354184, 5, 0};  // 2026-12-15T17:03:04Z, a Tuesday
  struct Case {
    std::string subject;
    std::string text;
    std::string subject_line;
    std::string body;  // after the blank line
  };
  const Case cases[] = {
      {"Alarm started: No data", "line one\nline two\r\nlast", "Subject: Alarm started: No data",
       "Content-Transfer-Encoding: 7bit\r\n\r\nline one\r\nline two\r\nlast\r\n"},
      // A forged header in a subject stays in the subject.
      {"Alarm\r\nBcc: x@evil.test", "t\n", "Subject: Alarm  Bcc: x@evil.test", "7bit\r\n\r\nt\r\n"},
      // Beyond ASCII: the subject as an encoded word, the text in base64.
      {"Alarm ended: Zoë", "acknowledged by Zoë\n", "Subject: =?UTF-8?B?QWxhcm0gZW5kZWQ6IFpvw6s=?=",
       "Content-Transfer-Encoding: base64\r\n\r\nYWNrbm93bGVkZ2VkIGJ5IFpvw6sNCg==\r\n"},
  };
  for (const Case& c : cases) {
    const std::string mail = ComposeMail(settings, MailItem(c.subject, c.text), date, 7);
    EXPECT_TRUE(mail.starts_with(
        "Date: Tue, 15 Dec 2026 17:03:04 +0000\r\nFrom: linetally@plant.test\r\n"
        "To: qa@plant.test\r\n" +
        c.subject_line + "\r\nMessage-ID: <1797354184.5.7.linetally@plant.test>\r\n"))
        << mail;
    EXPECT_TRUE(mail.ends_with(c.body)) << mail;
    // The first line end followed by a CR must be the blank line between the headers and the body;
    // a lone "\n" before a "\r" anywhere earlier makes the two positions differ.
    EXPECT_EQ(mail.find("\n\r"), mail.find("\n\r\n")) << "a bare line end in " << mail;
  }
}

TEST(MailSettingsTest, ReadOrRefusedWithReason) {
  // The three members each test case below builds on. Without smtp_port, the default port is
  // filled in.
  const std::string good =
      R"("smtp_host":"relay.plant.test","mail_from":"linetally@plant.test","mail_to":["qa@plant.test"])";
  Result<NotificationSettings> read = ParseNotificationSettings("{" + good + "}");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->mail.port, kDefaultSmtpPort);
  EXPECT_EQ(read->mail.to, std::vector<std::string>{"qa@plant.test"});

  struct Case {
    std::string content;
    std::string error;
  };
  // Each error is matched whole and starts with the file's name.
  const Case cases[] = {
      {R"({"smtp_host":"relay.plant.test"})",
       "notifications.json: mail_from must be a mail address"},
      {R"({"mail_to":["qa@plant.test"]})", "notifications.json: smtp_host is needed to send mail"},
      {"{" + good + R"(,"smtp_port":0})",
       "notifications.json: smtp_port must be between 1 and 65535"},
      {"{" + good + R"(,"smtp_port":"587"})",
       "notifications.json: smtp_port must be a whole number"},
      {R"({"smtp_host":"relay plant","mail_from":"a@b","mail_to":["c@d"]})",
       "notifications.json: smtp_host must be a host name or an IP address"},
      // A shorthand the resolver would widen to another address.
      {R"({"smtp_host":"192.168.1","mail_from":"a@b","mail_to":["c@d"]})",
       "notifications.json: smtp_host must be a host name or an IP address"},
      {R"({"smtp_host":"r.test","mail_from":"a@b","mail_to":["c@d","Ann <e@f>"]})",
       "notifications.json: mail_to: \"Ann <e@f>\" is not a mail address"},
      {R"({"smtp_host":"r.test","mail_from":"a@b","mail_to":[]})",
       "notifications.json: mail_to must name at least one address"},
      {R"({"smtp_host":"r.test","mail_from":"a@b","mail_to":"c@d"})",
       "notifications.json: mail_to must be a list of addresses"},
      {R"({"smtp_host":"r.test","smtp_user":"a:b","mail_from":"a@b","mail_to":["c@d"]})",
       "notifications.json: smtp_user must not hold a colon or control characters"},
  };
  for (const Case& c : cases) {
    Result<NotificationSettings> refused = ParseNotificationSettings(c.content);
    ASSERT_FALSE(refused.has_value()) << c.content;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

}  // namespace
}  // namespace linetally::notify
