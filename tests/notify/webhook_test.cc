// The webhook sender against a small HTTP receiver on 127.0.0.1: the JSON
// document and the secret header arrive; a failing status, a redirect, a
// refused connection and a receiver that never answers are failures with
// their causes. And the settings file: read when valid, refused with its
// reason when not.

#include "internal/notify/webhook.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/json_writer.h"
#include "tests/common/files.h"
#include "tests/common/loopback.h"
#include "tests/common/temp_dir.h"

namespace linetally::notify {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads one request (head and Content-Length
// body) and answers `status_line` with an empty body.
class Receiver {
 public:
  // The thread starts in the initializer and serves one request. It lives in thread_, which is
  // declared last, so listener_ is already listening when the thread runs. Members are destroyed
  // in reverse order, so the jthread is joined before the listener goes.
  explicit Receiver(std::string status_line, std::string extra_headers = {})
      : thread_([this, status_line, extra_headers] {
          // One 10-second deadline covers the accept and every read, so a test whose sender never
          // connects still ends.
          auto deadline = std::chrono::steady_clock::now() + 10s;
          std::unique_ptr<testing::LoopbackConnection> c = listener_.Accept(deadline);
          // With no connection by the deadline, request_ stays empty and nothing is answered.
          if (!c) return;
          std::string in;
          while (true) {
            // Reads until the head is complete and the body holds Content-Length bytes; for a body
            // of "{}" the request ends at head_end + 4 + 2.
            size_t head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
              size_t length = 0;
              size_t at = in.find("Content-Length: ");
              // 16 is the length of "Content-Length: ", and stoul stops at the "\r" after the
              // digits; a request without this header is taken to have no body.
              if (at != std::string::npos) length = std::stoul(in.substr(at + 16));
              if (in.size() >= head_end + 4 + length) break;
            }
            // Any outcome other than data, such as the peer closing or the deadline passing, ends
            // the reading, and the partial request is kept.
            if (c->ReceiveSome(deadline, &in) != testing::LoopbackConnection::Received::kData)
              break;
          }
          request_ = in;
          // Connection: close and an empty body let the sender finish as soon as it has read the
          // head.
          c->SendAll(status_line + "\r\n" + extra_headers +
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
        }) {}
  int port() const { return listener_.port(); }
  // The request as received; call after the sender returned.
  std::string request() {
    // Joining first means request_ is read only after the thread has stored it and sent the
    // answer.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  testing::LoopbackListener listener_;
  std::string request_;
  std::jthread thread_;
};

WebhookSettings hookAt(int port) {
  WebhookSettings settings;
  // The path /hook is what the first test expects in the request line.
  settings.url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
  return settings;
}

// By default the header and the secret are left empty.
Result<std::unique_ptr<Sender>> senderTo(int port, std::string header = {},
                                         std::string secret = {}) {
  WebhookSettings settings = hookAt(port);
  settings.secret_header = header;
  settings.secret = secret;
  return NewWebhookSender(settings);
}

TEST(WebhookTest, PostsTheDocumentWithTheSecretHeader) {
  if (!NotificationsBuilt()) GTEST_SKIP() << "not built with notifications";
  Receiver receiver("HTTP/1.1 204 No Content");
  auto sender = senderTo(receiver.port(), "X-Line-Secret", "s3cret");
  ASSERT_TRUE(sender.has_value()) << sender.error().message();
  Status posted = (*sender)->Send(R"({"event":"started"})");
  EXPECT_TRUE(posted.has_value()) << posted.error().message();
  const std::string request = receiver.request();
  EXPECT_TRUE(request.starts_with("POST /hook HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nX-Line-Secret: s3cret\r\n"), std::string::npos) << request;
  // The body must come right after the blank line that ends the head, and ends_with also shows
  // that nothing follows it.
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"event\":\"started\"}")) << request;
}

TEST(WebhookTest, FailuresSayWhy) {
  if (!NotificationsBuilt()) GTEST_SKIP() << "not built with notifications";
  struct Case {
    std::string status_line;
    std::string extra;
    std::string error;
  };
  // A 500 status is a failure named by its code; a 302 is not followed, even with a Location
  // header, and the message says so.
  const Case cases[] = {
      {"HTTP/1.1 500 Internal Server Error", "", "HTTP 500"},
      {"HTTP/1.1 302 Found", "Location: http://127.0.0.1:1/elsewhere\r\n",
       "redirected (HTTP 302), not followed"},
  };
  for (const Case& c : cases) {
    Receiver receiver(c.status_line, c.extra);
    auto sender = senderTo(receiver.port());
    ASSERT_TRUE(sender.has_value());
    Status posted = (*sender)->Send("{}");
    ASSERT_FALSE(posted.has_value()) << c.status_line;
    EXPECT_EQ(posted.error().message(), c.error);
  }

  // A port found free has nothing listening on it, so the connection is refused.
  auto refused = senderTo(testing::PickFreePort());
  Status posted = (*refused)->Send("{}");
  ASSERT_FALSE(posted.has_value());
  // Searching for "onnect" matches both "connect" and "Connect" in the cause.
  EXPECT_NE(posted.error().message().find("onnect"), std::string::npos) << posted.error().message();
}

TEST(WebhookTest, ReceiverThatNeverAnswersFailsWithinTheAttemptBound) {
  if (!NotificationsBuilt()) GTEST_SKIP() << "not built with notifications";
  testing::LoopbackListener hanging;  // never accepts: the request waits in the backlog
  WebhookSettings settings = hookAt(hanging.port());
  // The one-second attempt bound must end the post; the 5 s check leaves room for scheduling
  // delay.
  settings.attempt_timeout = 1s;
  auto sender = NewWebhookSender(settings);
  const auto start = std::chrono::steady_clock::now();
  Status posted = (*sender)->Send("{}");
  ASSERT_FALSE(posted.has_value());
  EXPECT_LE(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(posted.error().message().find("timed out"), std::string::npos)
      << posted.error().message();
}

TEST(WebhookSettingsTest, ReadOrRefusedWithReason) {
  testing::TempDir dir;
  EXPECT_EQ(LoadNotificationSettings(dir.path())->webhook.url, "")
      << "a missing file is no webhook";

  // Only the first line of the secret file becomes the secret, so the expected value is "s3cret"
  // and not "ignored".
  testing::WriteFileOrDie(dir.Join("secret.txt"), "s3cret\nignored\n");
  testing::WriteFileOrDie(
      dir.Join(kNotificationFileName),
      R"({"webhook_url":"https://chat.example/hook","secret_header":"X-Line-Secret",)"
      // The path quoted: a Windows one holds backslashes.
      R"("secret_file":)" +
          QuoteText(dir.Join("secret.txt")) + "}");
  // The settings file names the secret file by its path, and the loader reads that file's contents
  // into webhook.secret.
  Result<NotificationSettings> good = LoadNotificationSettings(dir.path());
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(good->webhook.url, "https://chat.example/hook");
  EXPECT_EQ(good->webhook.secret_header, "X-Line-Secret");
  EXPECT_EQ(good->webhook.secret, "s3cret");

  struct Case {
    std::string content;
    std::string error;
  };
  // Each case overwrites the same file. Every message starts with the file name and names the rule
  // that failed: not an object, a wrong scheme, a URL that is not text, a header without its file,
  // or a header name that holds a colon and a value.
  const Case cases[] = {
      {"{", "notifications.json: not a JSON object"},
      {R"({"webhook_url":"ftp://x/"})",
       "notifications.json: webhook_url must start with http:// or https://"},
      {R"({"webhook_url":7})", "notifications.json: webhook_url must be a text"},
      {R"({"webhook_url":"https://x/","secret_header":"X-S"})",
       "notifications.json: secret_header and secret_file go together"},
      {R"({"webhook_url":"https://x/","secret_header":"X-S: y","secret_file":"f"})",
       "notifications.json: secret_header must be a header name"},
  };
  for (const Case& c : cases) {
    testing::WriteFileOrDie(dir.Join(kNotificationFileName), c.content);
    Result<NotificationSettings> read = LoadNotificationSettings(dir.path());
    ASSERT_FALSE(read.has_value()) << c.content;
    EXPECT_EQ(read.error().message(), c.error);
  }
}

}  // namespace
}  // namespace linetally::notify
