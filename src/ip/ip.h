// The private-network set: the networks whose addresses the ASN lookup
// answers by itself, without the range table.
#pragma once

#include <array>

#include "net/address.h"

namespace captcha::ip {

/// The private networks, in this order and no others: link-local, ::1 and
/// fc00::/8 are not private here.
inline constexpr std::array<const char*, 5> kPrivateNetworkTexts = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fd00::/8", "127.0.0.0/8"};

/// Immutable after construction; safe to share between threads.
struct IP {
  /// The networks of kPrivateNetworkTexts, parsed, in list order.
  std::array<net::Network, kPrivateNetworkTexts.size()> private_networks;

  /// True when some network of the list contains `a` (net::Network::Contains).
  bool IsPrivate(const net::Address& a) const { return Network(a) != nullptr; }

  /// The first network of the list, in list order, that contains `a`, or
  /// nullptr. The pointer refers into private_networks.
  const net::Network* Network(const net::Address& a) const;
};

/// A new set holding the five private networks.
IP NewIP();

}  // namespace captcha::ip
