// SmtpSink runs tests/notify/smtp_sink.py (Python's aiosmtpd) on 127.0.0.1
// and a port the OS picks, in a directory of its own with the test
// certificates (ca.pem for it, other-ca.pem that signed nothing), requiring
// STARTTLS and the login kSinkUser / kSinkPassword. Linux only; HaveSmtpSink
// says whether its programs are installed. Not thread-safe.

#ifndef LINETALLY_TESTS_NOTIFY_SMTP_SINK_H_
#define LINETALLY_TESTS_NOTIFY_SMTP_SINK_H_

#include <memory>
#include <string>

#include "internal/notify/settings.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace linetally::testing {

inline constexpr char kSinkUser[] = "linetally";
inline constexpr char kSinkPassword[] = "Pw-9c41e7-relay";

bool HaveSmtpSink();

class SmtpSink {
 public:
  // `mode`: "normal", "slow" (DATA answered after ten minutes) or "plain"
  // (no STARTTLS).
  explicit SmtpSink(const std::string& mode);

  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  std::string log() const;
  // Mail n (from 1) as the sink took it: "MAIL FROM:" and "RCPT TO:" lines,
  // "ARRIVED:" with the Unix time it was taken, a blank line, the message;
  // empty while it has not come.
  std::string Mail(int n) const;
  // Settings that reach the sink as that user, trusting its CA.
  notify::MailSettings Settings() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_NOTIFY_SMTP_SINK_H_
