/*
 * Counts held places under one mutex: Take checks the total and per-address caps before counting
 * one, and Give undoes a Take and drops an address once its count reaches zero.
 */
#include "internal/httpserver/address_counts.h"

namespace linetally::httpserver {

std::string ClientAddress(std::string_view peer) {
  size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos || peer.ends_with(']')) return std::string(peer);
  return std::string(peer.substr(0, colon));
}

bool AddressCounts::Take(const std::string& address) {
  std::lock_guard lock(mu_);
  if (total_ >= total_cap_) return false;
  size_t& held = by_address_[address];
  if (held >= per_address_cap_) {
    // A zero cap refuses even the fresh entry that operator[] just inserted; erasing it keeps the
    // map free of addresses that hold nothing.
    if (held == 0) by_address_.erase(address);
    return false;
  }
  ++held;
  ++total_;
  return true;
}

void AddressCounts::Give(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  --total_;
  if (--it->second == 0) by_address_.erase(it);
}

size_t AddressCounts::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace linetally::httpserver
