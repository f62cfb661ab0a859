// The device address of a connect request as a person types it: a full
// dotted-quad IPv4 address, an IPv6 literal or a host name. The system's
// resolver also takes shorthand IPv4 forms ("127.1", "192.168.1", "10.1",
// octal and hexadecimal parts, a lone integer) and dials another address than
// the one meant ("192.168.1" is 192.168.0.1); these are refused here, before
// anything is dialled. Pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_HANDLERS_DEVICE_HOST_H_
#define LINETALLY_INTERNAL_HANDLERS_DEVICE_HOST_H_

#include <string_view>

namespace linetally::handlers {

// Four decimal parts from 0 to 255 without leading zeros ("192.168.1.50").
bool IsDottedQuad(std::string_view text);

// An IPv6 address in text form ("::1", "fe80::1", "::ffff:192.168.1.50"),
// with an optional zone ("fe80::1%eth0", "fe80::1%12"); no brackets.
bool IsIpv6Literal(std::string_view text);

// A name of letters, digits, '-' and '_' in dot-separated labels of 1 to 63
// characters that neither start nor end with '-', at most 253 characters
// (a final dot allowed), and not a number in disguise: its last label is not
// all digits and not every label is a decimal or 0x-hexadecimal number.
bool IsHostName(std::string_view text);

// One of the three forms above.
bool IsDeviceHost(std::string_view host);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_DEVICE_HOST_H_
