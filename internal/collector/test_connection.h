// TestConnection runs one complete poll against a device before it is
// registered and turns a failure into a sentence for the user, which the
// dashboard shows unchanged:
//   "connection refused at <ip:port>. Check that the device is powered on ..."
//   "connection timed out reaching <ip:port>. Make sure your computer ..."
//   "could not communicate with device at <ip:port>: <message>"
//   "could not reach device at <ip:port>"
// A CW3 may be set to put a checksum byte on every frame (its factory
// setting); the test then finds that out by itself and says so, so that the
// session polls the same way.
// It stores nothing and logs nothing. Thread-safe: it shares no state.

#ifndef LINETALLY_INTERNAL_COLLECTOR_TEST_CONNECTION_H_
#define LINETALLY_INTERNAL_COLLECTOR_TEST_CONNECTION_H_

#include <string>

#include "internal/base/error.h"
#include "internal/collector/device_link.h"

namespace linetally::collector {

// Polls `deviceIP` on `port` (0 or less: 10010) once with the whole command
// set of `deviceType` ("cw3" or anything else for the IQ4 set), one
// connection attempt with a 5-second timeout. The error's message is the
// user text.
Status TestConnection(const std::string& deviceIP, int port, const std::string& deviceType);

// The same; for a CW3 whose answer to the plain poll is not a valid frame,
// polls once more with checksums on. On success *checksum tells which of the
// two worked. A failure reports the plain poll's error. Polls through `link`.
Status TestConnection(const std::string& deviceIP, int port, const std::string& deviceType,
                      bool* checksum, DeviceLink& link = TcpDeviceLink());

}  // namespace linetally::collector

#endif  // LINETALLY_INTERNAL_COLLECTOR_TEST_CONNECTION_H_
