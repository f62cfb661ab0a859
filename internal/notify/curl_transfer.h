// CurlTransfer is one libcurl transfer with what every notification
// transfer shares: the attempt's bounds (whole attempt and connection),
// certificates and host names verified (by a given CA file, else the
// system's authorities, which on Windows means its own certificate store),
// no signals, and the error text of a failure. Used by the webhook and the
// e-mail senders only.
//
// Thread-safety: a transfer belongs to one thread; CurlGlobalInit may be
// called from any thread.

#ifndef LINETALLY_INTERNAL_NOTIFY_CURL_TRANSFER_H_
#define LINETALLY_INTERNAL_NOTIFY_CURL_TRANSFER_H_

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace linetally::notify {

// libcurl's one-time start; before the first sender is made.
void CurlGlobalInit();

class CurlTransfer {
 public:
  CurlTransfer(std::chrono::milliseconds attempt_timeout, const std::string& ca_file);
  ~CurlTransfer();

  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Null when libcurl could not start a transfer.
  CURL* handle() const { return curl_; }

  // Runs the transfer; on failure the text says why ("Connection refused",
  // "SSL certificate problem: unable to get local issuer certificate").
  CURLcode Perform();
  std::string ErrorText(CURLcode code) const;

 private:
  CURL* curl_;
  char error_[CURL_ERROR_SIZE] = {0};
};

}  // namespace linetally::notify

#endif  // LINETALLY_INTERNAL_NOTIFY_CURL_TRANSFER_H_
