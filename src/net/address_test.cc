/*
 * Tests Address and Network: parsing of IPv4 and IPv6 text, RFC 5952 printing, refusal of
 * malformed text, the empty value, the equality of IPv4 and IPv4-mapped forms, CIDR parsing, masks
 * and containment. Most tests loop over a table of cases under SCOPED_TRACE, so a failure names
 * its input. One test cross-checks parsing and printing against the C library's inet_ntop over
 * pseudo-random addresses.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace captcha::net {
namespace {

TEST(AddressTest, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* printed;
  };
  // In "2001:db8:0:0:1:0:0:1" the two zero runs have length two each; Format keeps the first
  // because only a strictly longer run replaces it. A "::" standing for one group on input prints
  // as a lone "0", because bestLen starts at 1.
  const Case cases[] = {
      // IPv4
      {"203.0.113.9", "203.0.113.9"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.1", "10.0.0.1"},
      // IPv4-mapped forms are the IPv4 value
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"::FFFF:cb00:7109", "203.0.113.9"},
      {"0:0:0:0:0:ffff:203.0.113.9", "203.0.113.9"},
      {"0000:0000:0000:0000:0000:ffff:cb00:7109", "203.0.113.9"},
      // RFC 5952: lower case, no leading zeros, longest zero run as "::"
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:1:1:1:1:1::", "2001:db8:1:1:1:1:1:0"},  // "::" for one group on input
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1:2", "fe80::1:2"},
      {"fd00::", "fd00::"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // embedded IPv4 that is not mapped prints as hex
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5::1.2.3.4", "1:2:3:4:5:0:102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = Address::Parse(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->String(), c.printed);
    EXPECT_EQ(fmt::format("{}", *a), c.printed);
    // The printed form parses back to the same value.
    EXPECT_EQ(Address::Parse(a->String()), a);
  }
}

TEST(AddressTest, RejectsWhatIsNoAddress) {
  const char* bad[] = {
      "",
      " ",
      " 203.0.113.9",
      "203.0.113.9 ",
      "203.0.113. 9",
      "203.0.113.9:4711",  // port
      "[2001:db8::1]",     // brackets
      "[2001:db8::1]:80",
      "fe80::1%eth0",  // zone
      "fe80::1%",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.",
      ".1.2.3",
      "1..2.3",
      "256.1.1.1",
      "1.2.3.1000",
      "01.2.3.4",  // leading zeros are refused
      "1.2.3.04",
      "1.2.3.00",
      "+1.2.3.4",
      "-1.2.3.4",
      "0x1.2.3.4",
      "1.2.3.4a",
      ":",
      ":::",
      ":1",
      "1:",
      "1:::2",
      "1::2::3",
      "12345::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "g::",
      "2001:db8::1 ",
      "::ffff:1.2.3",
      "::ffff:01.2.3.4",
      "::ffff:1.2.3.4:1",
      "1.2.3.4::",
      "1:2:3:4:5:6:7:1.2.3.4",  // no room for the IPv4 part
      "1:2:3:4:5:6::1.2.3.4",   // "::" would stand for nothing
      "1:2:3:4:5:1.2.3.4",      // IPv4 part not at the end without "::"
      "::1.2.3.4.5",
      "::a.2.3.4",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Address::Parse(text).has_value());
  }
  // The string_view length of 8 includes the NUL; it is not a digit, so parsing ends with text
  // left over.
  EXPECT_FALSE(Address::Parse(std::string_view("1.2.3.4\0", 8)).has_value());
}

TEST(AddressTest, EmptyValue) {
  const Address empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.Is4());
  EXPECT_EQ(empty.String(), "<nil>");
  EXPECT_EQ(fmt::format("{}", empty), "<nil>");
  // "::" is all-zero bytes but valid; operator<=> compares valid_ first, so the empty value sorts
  // before it.
  EXPECT_NE(empty, *Address::Parse("::"));
  EXPECT_LT(empty, *Address::Parse("::"));
}

TEST(AddressTest, IPv4AndMappedAreOneValue) {
  const auto a = Address::Parse("203.0.113.9");
  const auto b = Address::Parse("::ffff:203.0.113.9");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->Is4());
  EXPECT_EQ(*a, Address::FromIPv4(203, 0, 113, 9));
  EXPECT_FALSE(Address::Parse("::203.0.113.9")->Is4());
}

// Random addresses printed by the C library must parse to the same bytes,
// and our printed form must match inet_ntop's where both follow RFC 5952
// (glibc prints IPv4-compatible ::a.b.c.d forms with dots; we print hex).
TEST(AddressTest, AgreesWithInetPtonAndNtop) {
  // A fixed seed of 7 makes every run test the same addresses.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    Address::Bytes b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Make zero runs frequent.
    for (int g = 0; g < 8; ++g) {
      // Each group is zeroed with probability 1/3, so zero runs of different lengths, and the
      // choice among them, come up often.
      if (rng() % 3 == 0) b[2 * g] = b[2 * g + 1] = 0;
    }
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), text, sizeof text), nullptr);
    const auto a = Address::Parse(text);
    ASSERT_TRUE(a.has_value()) << text;
    // The bytes are compared first, because the text may legitimately differ in the dotted cases.
    EXPECT_EQ(a->bytes(), b) << text;
    const bool glibcDotted = std::string_view(text).find('.') != std::string_view::npos;
    if (!glibcDotted) {
      EXPECT_EQ(a->String(), text);
    }
  }
}

TEST(NetworkTest, ParsesLikeCIDRNotation) {
  struct Case {
    const char* text;
    const char* printed;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"1.2.3.4/24", "1.2.3.0/24", "1.2.3.0", "1.2.3.255"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0", "255.255.255.255"},
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
      {"192.0.2.1/32", "192.0.2.1/32", "192.0.2.1", "192.0.2.1"},
      {"1.2.3.0/024", "1.2.3.0/24", "1.2.3.0", "1.2.3.255"},
      {"2001:db8::/32", "2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fd00::/8", "fd00::/8", "fd00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::/0", "::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:DB8::1/128", "2001:db8::1/128", "2001:db8::1", "2001:db8::1"},
      {"2001:db8::1/127", "2001:db8::/127", "2001:db8::", "2001:db8::1"},
      // IPv4-mapped IPv6 text counts the prefix in 128 bits.
      {"::ffff:1.2.3.4/120", "1.2.3.0/24", "1.2.3.0", "1.2.3.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto n = Network::Parse(c.text);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(n->String(), c.printed);
    EXPECT_EQ(n->First().String(), c.first);
    EXPECT_EQ(n->Last().String(), c.last);
  }
}

TEST(NetworkTest, RejectsWithReason) {
  const char* bad[] = {
      "1.2.3.4",    "1.2.3.4/",    "1.2.3.4/33",        "1.2.3.4/-1", "1.2.3.4/+8",
      "1.2.3.4/ 8", "1.2.3.4/8 ",  " 1.2.3.4/8",        "/8",         "abc.def",
      "abc.def/8",  "::/129",      "2001:db8::/1x",     "01.2.3.4/8", "fe80::%eth0/64",
      "[::1]/128",  "1.2.3.4/8/8", "1.2.3.4/999999999",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    const auto n = Network::Parse(text);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), std::string("invalid CIDR address: ") + text);
  }
}

// Found by fuzz/address_fuzz: a prefix length written with more than eight
// digits was refused even when leading zeros made it small.
TEST(NetworkTest, FuzzCrashPrefixWithManyLeadingZeros) {
  // Leading zeros keep the running value at 0, so a prefix of any length in digits passes the
  // per-digit bound check.
  const auto v6 = Network::Parse("0::76/000000000000000000000000000000");
  ASSERT_TRUE(v6.has_value()) << v6.error();
  EXPECT_EQ(v6->String(), "::/0");
  const auto v4 = Network::Parse("1.2.3.4/0000000000024");
  ASSERT_TRUE(v4.has_value()) << v4.error();
  EXPECT_EQ(v4->String(), "1.2.3.0/24");
  EXPECT_FALSE(Network::Parse("1.2.3.4/0000000000033").has_value());
  EXPECT_FALSE(Network::Parse("::/00000000000000000129").has_value());
  // 4294967424 is 2^32 + 128; a 32-bit total would wrap to 128. The value already exceeds 128 at
  // "429", so it is refused before any wrap.
  EXPECT_FALSE(Network::Parse("::/4294967424").has_value());  // 2^32 + 128
}

TEST(NetworkTest, Masks) {
  // IPv4 text /24 builds a 96 + 24 = 120-bit mask: the high half is all ones and the low half has
  // 56 ones, so bytes 0-14 are 0xff and byte 15 is 0.
  EXPECT_EQ(Network::Parse("1.2.3.4/24")->Mask16(),
            (Address::Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0}));
  // Bytes not listed in the braced list are zero, so this is four 0xff bytes, then 0x80, then
  // zeros.
  EXPECT_EQ(Network::Parse("2001:db8::/33")->Mask16(),
            (Address::Bytes{0xff, 0xff, 0xff, 0xff, 0x80}));
  EXPECT_TRUE(Network::Parse("1.2.3.4/24")->IsIPv4Text());
  EXPECT_FALSE(Network::Parse("::ffff:1.2.3.4/120")->IsIPv4Text());
  // Bits() reports the prefix as written, 120, and not the IPv4 count of 24 that String() prints.
  EXPECT_EQ(Network::Parse("::ffff:1.2.3.4/120")->Bits(), 120);
}

TEST(NetworkTest, Contains) {
  struct Case {
    const char* network;
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::a01:203", false},  // IPv4-compatible is not IPv4
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "203.0.113.9", false},  // IPv4 only in IPv4 networks
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fc00::1", false},
      {"fd00::/8", "::1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.9.9.9", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    EXPECT_EQ(Network::Parse(c.network)->Contains(*Address::Parse(c.address)), c.in);
  }
  // The empty value is outside even the networks that cover everything.
  EXPECT_FALSE(Network::Parse("::/0")->Contains(Address()));
  EXPECT_FALSE(Network::Parse("0.0.0.0/0")->Contains(Address()));
}

}  // namespace
}  // namespace captcha::net
