// libFuzzer target for the client address parser: Address::Parse against
// the C library's inet_pton, the printed form parsing back to the same value,
// and Network::Parse against a simple model of CIDR notation with stable
// printing and the same containment after a print/parse round trip.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "net/address.h"

namespace {

using captcha::net::Address;
using captcha::net::Network;

// What inet_pton makes of `text`: IPv6 text when it has a ":", else IPv4
// (held IPv4-mapped). Text with a NUL is no address.
std::optional<Address> oracle(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  Address::Bytes b{};
  if (text.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
    return Address::FromBytes(b);
  }
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) != 1) return std::nullopt;
  return Address::FromIPv4(v4[0], v4[1], v4[2], v4[3]);
}

void checkPrinting(const Address& a) {
  const std::string printed = a.String();
  FUZZ_CHECK(printed.size() <= Address::kMaxTextSize);
  char buf[Address::kMaxTextSize];
  FUZZ_CHECK(std::string_view(buf, a.Format(buf)) == printed);
  FUZZ_CHECK(fmt::format("{}", a) == printed);
  const auto back = Address::Parse(printed);
  FUZZ_CHECK(back.has_value() && *back == a);
}

// CIDR notation as the header describes it: the address, "/", then digits
// (leading zeros allowed) of at most 32 after IPv4 text or 128 after IPv6.
bool modelAcceptsNetwork(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view addr = text.substr(0, slash);
  std::string_view bits = text.substr(slash + 1);
  if (!Address::Parse(addr)) return false;
  if (bits.empty() || bits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  while (bits.size() > 1 && bits.front() == '0') bits.remove_prefix(1);
  if (bits.size() > 3) return false;
  const int n = std::stoi(std::string(bits));
  return n <= (addr.find(':') == std::string_view::npos ? 32 : 128);
}

void checkNetwork(std::string_view text, const std::vector<Address>& probes) {
  const auto n = Network::Parse(text);
  FUZZ_CHECK(n.has_value() == modelAcceptsNetwork(text));
  if (!n) {
    FUZZ_CHECK(n.error() == "invalid CIDR address: " + std::string(text));
    return;
  }
  const std::string printed = n->String();
  FUZZ_CHECK(printed.size() <= Network::kMaxTextSize);
  char buf[Network::kMaxTextSize];
  FUZZ_CHECK(std::string_view(buf, n->Format(buf)) == printed);
  FUZZ_CHECK(n->First() <= n->Last());
  FUZZ_CHECK(n->Contains(n->First()));
  FUZZ_CHECK(!n->Contains(Address()));
  // The printed form is a network of its own that prints the same and holds
  // the same addresses.
  const auto again = Network::Parse(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->String() == printed);
  for (const Address& a : probes) FUZZ_CHECK(n->Contains(a) == again->Contains(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = captcha::fuzz::text(data, size);
  std::vector<Address> probes;

  const auto a = Address::Parse(in);
  const auto expected = oracle(in);
  FUZZ_CHECK(a.has_value() == expected.has_value());
  if (a) {
    FUZZ_CHECK(*a == *expected);
    FUZZ_CHECK(!a->IsEmpty());
    checkPrinting(*a);
    probes.push_back(*a);
  }

  // Any 16 bytes print as text that parses back to them.
  if (size >= 16) {
    Address::Bytes b;
    std::memcpy(b.data(), data, 16);
    const Address raw = Address::FromBytes(b);
    checkPrinting(raw);
    probes.push_back(raw);
    b[10] = b[11] = 0xff;
    std::memset(b.data(), 0, 10);
    probes.push_back(Address::FromBytes(b));  // its IPv4 form
  }

  checkNetwork(in, probes);
  // The address part of "a/n" is also tried as a network of every size.
  if (a) {
    for (int bits : {0, 7, 24, 32, 96, 120, 128}) {
      checkNetwork(fmt::format("{}/{}", in, bits), probes);
    }
  }
  return 0;
}
