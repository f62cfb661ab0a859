// AddressCounts counts what the clients hold (connections, live streams)
// per source address, against a cap per address and a cap in total, so that
// one address (one machine) can never take all of them: whatever it holds,
// the others still find room.
//
// Thread-safe.

#ifndef LINETALLY_INTERNAL_HTTPSERVER_ADDRESS_COUNTS_H_
#define LINETALLY_INTERNAL_HTTPSERVER_ADDRESS_COUNTS_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace linetally::httpserver {

// The address part of a peer text: "127.0.0.1" of "127.0.0.1:53412",
// "[::1]" of "[::1]:53412".
std::string ClientAddress(std::string_view peer);

class AddressCounts {
 public:
  AddressCounts(size_t total_cap, size_t per_address_cap)
      : total_cap_(total_cap), per_address_cap_(per_address_cap) {}
  AddressCounts(const AddressCounts&) = delete;
  AddressCounts& operator=(const AddressCounts&) = delete;

  // Counts one more for `address`; false (and nothing counted) when the
  // address or everyone together already holds the cap.
  bool Take(const std::string& address);
  // Gives back one that Take counted.
  void Give(const std::string& address);

  size_t total() const;
  size_t total_cap() const { return total_cap_; }
  size_t per_address_cap() const { return per_address_cap_; }

 private:
  const size_t total_cap_;
  const size_t per_address_cap_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::map<std::string, size_t, std::less<>> by_address_;  // only addresses that hold something
};

}  // namespace linetally::httpserver

#endif  // LINETALLY_INTERNAL_HTTPSERVER_ADDRESS_COUNTS_H_
