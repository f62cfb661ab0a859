// Plain POSIX socket helpers for tests that talk to servers on 127.0.0.1:
// connecting, sending every byte, and finding a port nobody listens on.
// Tests never reach any other address. The functions keep no state and may
// be called from any thread.

#ifndef LINETALLY_TESTS_COMMON_LOOPBACK_H_
#define LINETALLY_TESTS_COMMON_LOOPBACK_H_

#include <string_view>

namespace linetally::testing {

// A blocking TCP connection to 127.0.0.1:`port` (close-on-exec); -1 when the
// connection cannot be made.
int ConnectLoopback(int port);

// Sends all of `bytes` on `fd` (no SIGPIPE); false when the peer is gone.
bool SendAll(int fd, std::string_view bytes);

// A port on 127.0.0.1 that was free a moment ago: for a server to bind, or
// for a dial that must be refused.
int PickFreePort();

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_LOOPBACK_H_
