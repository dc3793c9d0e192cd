/*
 * Checks that NewIP keeps the list order and that each sample address maps to its network or to
 * none, covering range boundaries, IPv4-mapped forms and IPv6 ranges the list leaves out.
 */
#include "ip/ip.h"

#include <gtest/gtest.h>

namespace captcha::ip {
namespace {

TEST(IPTest, ListInOrder) {
  const IP set = NewIP();
  ASSERT_EQ(set.private_networks.size(), 5u);
  for (std::size_t i = 0; i < set.private_networks.size(); ++i) {
    // String must give back each source text exactly, so the comparison also checks the prefix
    // form.
    EXPECT_EQ(set.private_networks[i].String(), kPrivateNetworkTexts[i]);
  }
}

TEST(IPTest, NetworkOfAddress) {
  const IP set = NewIP();
  struct Case {
    const char* address;
    const char* network;  // nullptr: not private
  };
  const Case cases[] = {
      {"10.1.2.3", "10.0.0.0/8"},
      {"::ffff:10.1.2.3", "10.0.0.0/8"},
      {"172.16.0.1", "172.16.0.0/12"},
      {"172.31.255.255", "172.16.0.0/12"},
      {"172.32.0.0", nullptr},
      {"192.168.0.1", "192.168.0.0/16"},
      {"127.0.0.1", "127.0.0.0/8"},
      {"fd12::1", "fd00::/8"},
      {"fd00::1", "fd00::/8"},
      {"fc00::1", nullptr},
      {"::1", nullptr},
      {"fe80::1", nullptr},
      {"169.254.1.1", nullptr},
      {"203.0.113.9", nullptr},
      {"::a00:1", nullptr},  // IPv4-compatible 10.0.0.1 is IPv6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto a = *net::Address::Parse(c.address);
    const net::Network* n = set.Network(a);
    EXPECT_EQ(set.IsPrivate(a), c.network != nullptr);
    if (c.network == nullptr) {
      EXPECT_EQ(n, nullptr);
    } else {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->String(), c.network);
    }
  }
  // A default-constructed address must match no network.
  EXPECT_FALSE(set.IsPrivate(net::Address()));
}

}  // namespace
}  // namespace captcha::ip
