// The e-mail sender on libcurl's SMTP.

#include <atomic>
#include <cstring>

#include "internal/notify/curl_transfer.h"
#include "internal/notify/mail.h"

namespace linetally::notify {
namespace {

// The message being fed to readMessage and how many of its bytes have gone so far; it points to
// the message composed in Send, which lives until the transfer ends.
struct Upload {
  const std::string* message;
  size_t sent = 0;
};

// libcurl calls this until it returns 0, the end of the upload; each call continues where the last
// stopped. Example: a 3000-byte message with a 1024-byte buffer gives 1024, 1024, 952, then 0.
size_t readMessage(char* buffer, size_t size, size_t count, void* userdata) {
  Upload* upload = static_cast<Upload*>(userdata);
  const size_t n = std::min(size * count, upload->message->size() - upload->sent);
  std::memcpy(buffer, upload->message->data() + upload->sent, n);
  upload->sent += n;
  return n;
}

// Messages sent by this process: part of each Message-ID.
std::atomic<uint64_t> mails_composed{0};

// Each Send opens a new transfer, so nothing of one mail's session carries over to the next.
class CurlMailSender final : public Sender {
 public:
  explicit CurlMailSender(MailSettings settings)
      : settings_(std::move(settings)),
        url_("smtp://" + settings_.host + ":" + std::to_string(settings_.port)) {}

  Status Send(const std::string& item) override {
    // Composed anew on every call, so each retry by the notifier gets its own Date and Message-ID.
    const std::string message = ComposeMail(settings_, item, Time::Now(), ++mails_composed);
    CurlTransfer transfer(settings_.attempt_timeout, settings_.ca_file);
    CURL* curl = transfer.handle();
    // The recipient list is not allocated yet here, so there is nothing to free on this early
    // return.
    if (curl == nullptr) return Fail("cannot start an SMTP session");
    struct curl_slist* recipients = nullptr;
    for (const std::string& to : settings_.to)
      recipients = curl_slist_append(recipients, ("<" + to + ">").c_str());
    const std::string from = "<" + settings_.from + ">";
    Upload upload{&message};
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    // Only smtp is allowed, whatever url_ holds.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
    // STARTTLS or nothing: the password and the mail never go in clear.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // Without a user no login is attempted, and the password is not handed to libcurl.
    if (!settings_.user.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    // Each answer of the relay waits no longer than the attempt: the
    // goodbye after a failed attempt waits outside the attempt's bound.
    const auto answer = std::chrono::ceil<std::chrono::seconds>(settings_.attempt_timeout);
    // The wait for each answer is whole seconds rounded up, at least 1: 10000 ms gives 10 s, 1500
    // ms gives 2 s, 200 ms gives 1 s.
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     static_cast<long>(std::max<int64_t>(1, answer.count())));
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE, static_cast<long>(message.size()));
    const CURLcode done = transfer.Perform();
    long reply = 0;
    // The reply code appears only in the refused-login text below.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
    // libcurl reads the list during Perform, so it is freed only afterwards, on the success and
    // the failure path alike.
    curl_slist_free_all(recipients);
    if (done == CURLE_OK) return Ok();
    std::string why = transfer.ErrorText(done);
    if (done == CURLE_LOGIN_DENIED)
      why = "the relay refused the login (SMTP " + std::to_string(reply) + ")";
    if (done == CURLE_USE_SSL_FAILED) why = "the relay does not offer STARTTLS";
    return Fail(why);
  }

 private:
  const MailSettings settings_;
  const std::string url_;
};

}  // namespace

// An empty host is refused; otherwise libcurl's global setup runs before the sender is made, and
// the sender keeps its own copy of the settings.
Result<std::unique_ptr<Sender>> NewMailSender(const MailSettings& settings) {
  if (settings.host.empty()) return Fail("no smtp_host in notifications.json");
  CurlGlobalInit();
  return std::unique_ptr<Sender>(std::make_unique<CurlMailSender>(settings));
}

}  // namespace linetally::notify
