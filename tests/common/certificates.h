// Test certificates and shell commands for the tests of TLS clients
// (the MQTT broker tests, the SMTP sink): made with the openssl program,
// Linux only. Thread-safe (each call works in its own directory).

#ifndef LINETALLY_TESTS_COMMON_CERTIFICATES_H_
#define LINETALLY_TESTS_COMMON_CERTIFICATES_H_

#include <string>

namespace linetally::testing {

// Runs a shell command to its end; false (and a test failure with its
// output) when it fails.
bool RunShell(const std::string& dir, const std::string& command);

// A CA, a certificate for 127.0.0.1 signed by it, and a second CA that
// signed nothing: ca.pem, server.pem, server.key, other-ca.pem in `dir`.
bool MakeCertificates(const std::string& dir);

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_CERTIFICATES_H_
