/*
 * Parses the fixed private-network texts into a set once, then answers address lookups by scanning
 * that set in list order.
 */
#include "ip/ip.h"

namespace captcha::ip {

IP NewIP() {
  IP set;
  for (std::size_t i = 0; i < kPrivateNetworkTexts.size(); ++i) {
    // The texts are fixed and valid.
    set.private_networks[i] = *net::Network::Parse(kPrivateNetworkTexts[i]);
  }
  return set;
}

const net::Network* IP::Network(const net::Address& a) const {
  for (const auto& n : private_networks) {
    if (n.Contains(a)) return &n;
  }
  return nullptr;
}

}  // namespace captcha::ip
