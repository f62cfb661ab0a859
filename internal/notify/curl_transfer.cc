/*
 * Wraps a libcurl easy handle with the options every notification transfer shares. CurlGlobalInit
 * runs libcurl's global setup once per process. The constructor configures each handle, Perform
 * clears the error buffer before running, and ErrorText prefers the buffer's detail over libcurl's
 * generic text for the code.
 */
#include "internal/notify/curl_transfer.h"

#include <mutex>

#include "internal/notify/settings.h"

namespace linetally::notify {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransfer::CurlTransfer(std::chrono::milliseconds attempt_timeout, const std::string& ca_file)
    : curl_(curl_easy_init()) {
  // If init fails, the handle stays null with no options set, and handle() reports that.
  if (curl_ == nullptr) return;
  // This keeps libcurl from using signals for timeouts, which matters in a multithreaded program.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(attempt_timeout.count()));
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  // A value of 2 makes libcurl check that the certificate names the host.
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file.c_str());
  }
#ifdef _WIN32
  else {
    // No CA bundle is built in on Windows: Windows' own certificate store.
    curl_easy_setopt(curl_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
#endif
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
}

CurlTransfer::~CurlTransfer() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

CURLcode CurlTransfer::Perform() {
  // This clears text left by an earlier attempt, so ErrorText cannot report a stale reason.
  error_[0] = 0;
  return curl_easy_perform(curl_);
}

std::string CurlTransfer::ErrorText(CURLcode code) const {
  return error_[0] != 0 ? std::string(error_) : std::string(curl_easy_strerror(code));
}

}  // namespace linetally::notify
