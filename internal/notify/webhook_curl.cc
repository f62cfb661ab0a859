// The webhook sender on libcurl.

#include "internal/notify/curl_transfer.h"
#include "internal/notify/webhook.h"

namespace linetally::notify {
namespace {

// Bytes of a receiver's answer read (and thrown away): its status is all
// that counts.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// Counts the answer's bytes into the size_t passed as CURLOPT_WRITEDATA. Once the running total
// passes kMaxAnswerBytes it returns 0, which makes libcurl end the transfer with
// CURLE_WRITE_ERROR.
size_t discardAnswer(char*, size_t size, size_t count, void* userdata) {
  size_t* total = static_cast<size_t*>(userdata);
  *total += size * count;
  return *total > kMaxAnswerBytes ? 0 : size * count;
}

class CurlWebhookSender final : public Sender {
 public:
  explicit CurlWebhookSender(WebhookSettings settings) : settings_(std::move(settings)) {}

  Status Send(const std::string& body) override {
    CurlTransfer transfer(settings_.attempt_timeout, std::string());
    CURL* curl = transfer.handle();
    if (curl == nullptr) return Fail("cannot start an HTTP request");
    // The list is built for each request and freed after Perform. The secret header is added only
    // when a header name is set, and it goes out as "Name: value".
    struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!settings_.secret_header.empty()) {
      headers =
          curl_slist_append(headers, (settings_.secret_header + ": " + settings_.secret).c_str());
    }
    size_t answered = 0;
    curl_easy_setopt(curl, CURLOPT_URL, settings_.url.c_str());
    // Limits the transfer to HTTP and HTTPS, whatever scheme the URL names.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Redirects are not followed; a 3xx status is reported below as its own failure.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answered);
    const CURLcode done = transfer.Perform();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // A write error alongside a 2xx status only means discardAnswer cut a large answer short, so
    // the delivery still counts. For example, a 200 with 70 KiB of answer passes here.
    if (done != CURLE_OK && !(done == CURLE_WRITE_ERROR && status >= 200 && status < 300)) {
      return Fail(transfer.ErrorText(done));
    }
    if (status >= 300 && status < 400)
      return Fail("redirected (HTTP " + std::to_string(status) + "), not followed");
    // Any status outside 200 to 299 fails and its code goes into the message.
    if (status < 200 || status >= 300) return Fail("HTTP " + std::to_string(status));
    return Ok();
  }

 private:
  const WebhookSettings settings_;
};

}  // namespace

bool NotificationsBuilt() { return true; }

Result<std::unique_ptr<Sender>> NewWebhookSender(const WebhookSettings& settings) {
  // An empty URL, which LoadWebhookSettings returns when the file is missing, is refused before
  // libcurl's global setup runs.
  if (settings.url.empty()) return Fail("no webhook_url in notifications.json");
  CurlGlobalInit();
  return std::unique_ptr<Sender>(std::make_unique<CurlWebhookSender>(settings));
}

}  // namespace linetally::notify
