// The TCP port LomaData devices (IQ4 and CW3 alike) listen on: the default
// port of both device types (plugins/lomadata/device_type.h, whose
// PortOrDefault is the one place a port that is not given becomes one), the
// port the session registry means when a record names none, and the
// simulator's.

#ifndef LINETALLY_INTERNAL_BASE_DEVICE_PORT_H_
#define LINETALLY_INTERNAL_BASE_DEVICE_PORT_H_

namespace linetally {

inline constexpr int kDefaultDevicePort = 10010;

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_DEVICE_PORT_H_
