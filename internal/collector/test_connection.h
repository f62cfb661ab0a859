// TestConnection runs one complete poll against a device before it is
// registered and turns a failure into a sentence for the user, which the
// dashboard shows unchanged:
//   "connection refused at <ip:port>. Check that the device is powered on ..."
//   "connection timed out reaching <ip:port>. Make sure your computer ..."
//   "could not communicate with device at <ip:port>: <message>", followed
//     by ". Check that the device type is right." when the device answered
//     with a frame the poll could not read (wrong layout or field count)
//   "could not reach device at <ip:port>"
// A device whose type may be set either way about checksums (a CW3: a
// checksum byte on every frame is its factory setting) is tried the other
// way when its answer is unreadable; the test says which way worked, so
// that the session polls the same way.
// It stores nothing and logs nothing. Thread-safe: it shares no state.

#ifndef LINETALLY_INTERNAL_COLLECTOR_TEST_CONNECTION_H_
#define LINETALLY_INTERNAL_COLLECTOR_TEST_CONNECTION_H_

#include <string>

#include "internal/base/error.h"
#include "internal/collector/device_link.h"

namespace linetally::collector {

// Polls `deviceIP` on `port` (0 or less: the type's default port) once with
// the whole command set of the device type of `deviceType`
// (lomadata::DeviceTypeFor), one connection attempt with a 5-second timeout.
// The error's message is the user text.
Status TestConnection(const std::string& device_ip, int port, const std::string& device_type);

// The same; for a type whose checksum setting may differ and whose answer
// to the first poll is not a valid frame, polls once more the other way. On
// success *checksum tells whether checksums were on. A failure reports the
// first poll's error. Polls through `link`.
Status TestConnection(const std::string& device_ip, int port, const std::string& device_type,
                      bool* checksum, DeviceLink& link = TcpDeviceLink());

}  // namespace linetally::collector

#endif  // LINETALLY_INTERNAL_COLLECTOR_TEST_CONNECTION_H_
