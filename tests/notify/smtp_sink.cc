/*
 * Starts the Python SMTP receiver for the mail tests and tells them where to reach it.
 * HaveSmtpSink checks for the interpreter, openssl and the aiosmtpd package. The constructor makes
 * the certificates in its own temporary directory and launches the script with that directory, the
 * mode and the login. It waits until the script writes a port file or exits, then reads the port
 * from that file. Settings points a client at that port and trusts the directory's ca.pem.
 */
#include "tests/notify/smtp_sink.h"

#include <cstdlib>

#include "internal/base/platform.h"
#include "tests/common/certificates.h"
#include "tests/common/files.h"

namespace linetally::testing {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

}  // namespace

bool HaveSmtpSink() {
#ifdef _WIN32
  // A Windows program under wine cannot start the Linux interpreter.
  return false;
#endif
  return IsExecutable(kPython) && IsExecutable("/usr/bin/openssl") &&
         platform::ReadFile("/usr/lib/python3/dist-packages/aiosmtpd/__init__.py").has_value();
}

SmtpSink::SmtpSink(const std::string& mode) {
  if (!MakeCertificates(dir_.path())) return;
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kPython, LINETALLY_SOURCE_DIR "/tests/notify/smtp_sink.py",
                               dir_.path(), mode, kSinkUser, kSinkPassword},
      dir_.Join("sink.log"), dir_.Join("sink.log"));
  WaitUntil(
      [&] { return platform::ReadFile(dir_.Join("port")).has_value() || !process_->running(); });
  // atoi of an empty text gives 0, so a sink that died before writing its port reports up() as
  // false.
  port_ = std::atoi(ReadFileOrEmpty(dir_.Join("port")).c_str());
}

std::string SmtpSink::log() const { return ReadFileOrEmpty(dir_.Join("sink.log")); }

std::string SmtpSink::Mail(int n) const {
  return ReadFileOrEmpty(dir_.Join("mail-" + std::to_string(n) + ".eml"));
}

notify::MailSettings SmtpSink::Settings() const {
  notify::MailSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port_;
  settings.user = kSinkUser;
  settings.password = kSinkPassword;
  settings.ca_file = dir_.Join("ca.pem");
  settings.from = "linetally@plant.test";
  settings.to = {"qa@plant.test", "line3@plant.test"};
  return settings;
}

}  // namespace linetally::testing
