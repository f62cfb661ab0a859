// The TCP port LomaData devices (IQ4 and CW3 alike) listen on. Everything
// that needs a device port when none is given uses this one constant: the
// session registry, the device link, the collector, the API and the simulator.

#ifndef LINETALLY_INTERNAL_BASE_DEVICE_PORT_H_
#define LINETALLY_INTERNAL_BASE_DEVICE_PORT_H_

namespace linetally {

inline constexpr int kDefaultDevicePort = 10010;

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_DEVICE_PORT_H_
