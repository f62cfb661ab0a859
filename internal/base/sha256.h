// SHA-256 (FIPS 180-4) of a byte string, small and portable, for the hash
// chain of the verification record. Not meant for bulk data: it hashes one
// record line at a time. Pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_BASE_SHA256_H_
#define LINETALLY_INTERNAL_BASE_SHA256_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace linetally {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_SHA256_H_
