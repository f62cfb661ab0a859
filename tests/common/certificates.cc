/*
 * Creates throwaway TLS fixtures by running openssl through /bin/sh inside a test's directory.
 * RunShell runs each command and turns a non-zero exit or a timeout into a test failure that shows
 * the command's output. MakeCertificates chains its openssl steps with &&, so the first step that
 * fails stops the rest.
 */
#include "tests/common/certificates.h"

#include <gtest/gtest.h>

#include "tests/common/files.h"
#include "tests/common/process.h"

namespace linetally::testing {

bool RunShell(const std::string& dir, const std::string& command) {
  Process shell({"/bin/sh", "-c", command}, dir + "/shell.out", dir + "/shell.out");
  std::optional<int> status = shell.Wait(std::chrono::seconds(60));
  // A timeout gives an empty optional, which does not compare equal to 0, so it is reported as a
  // failure like a non-zero exit.
  if (status == 0) return true;
  ADD_FAILURE() << command << "\n" << ReadFileOrEmpty(dir + "/shell.out");
  return false;
}

bool MakeCertificates(const std::string& dir) {
  // Every key is a P-256 EC key written without a passphrase (-nodes), so tests can load it
  // directly.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  return RunShell(dir,
                  "cd '" + dir +
                      "' && printf 'subjectAltName=IP:127.0.0.1\\n' > san.cnf && "
                      "openssl req -x509 " +
                      key +
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca && "
                      "openssl req -x509 " +
                      key +
                      " -keyout other-ca.key -out other-ca.pem -days 2 "
                      "-subj /CN=other-ca && "
                      "openssl req " +
                      key +
                      " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
                      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                      "-out server.pem -days 2 -extfile san.cnf");
}

}  // namespace linetally::testing
