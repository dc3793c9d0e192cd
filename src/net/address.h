// The client address value and IP networks.
//
// An Address is an IPv4 or IPv6 address held in 16 bytes; an IPv4 address is
// held in its IPv4-mapped form (::ffff:a.b.c.d), so 203.0.113.9 and
// ::ffff:203.0.113.9 are the same value. A default-constructed Address is
// empty ("nothing parsed") and prints as "<nil>".
//
// Both types are small, immutable values; they are safe to share between
// threads.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace captcha::net {

class Address {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  /// Longest printed form: eight groups of four hex digits and seven colons.
  static constexpr std::size_t kMaxTextSize = 39;

  /// The empty value.
  constexpr Address() = default;

  /// The address with these 16 bytes (an IPv4-mapped address is IPv4).
  static constexpr Address FromBytes(const Bytes& bytes) {
    Address a;
    a.bytes_ = bytes;
    a.valid_ = true;
    return a;
  }

  /// The IPv4 address a.b.c.d, in IPv4-mapped form.
  static constexpr Address FromIPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                    std::uint8_t d) {
    return FromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
  }

  /// Parses IPv4 dotted-decimal text (exactly four decimal octets 0-255
  /// without leading zeros) or IPv6 text in any RFC 4291 form (hex groups of
  /// one to four digits, at most one "::" standing for at least one zero
  /// group, an embedded dotted-decimal IPv4 address in the last 32 bits).
  /// Brackets, zones ("%eth0"), ports, signs and white space anywhere are
  /// not part of an address. Returns nothing when the text is no address.
  static std::optional<Address> Parse(std::string_view text) noexcept;

  bool IsEmpty() const { return !valid_; }
  /// True for an IPv4 address (IPv4-mapped form).
  bool Is4() const {
    return valid_ && bytes_[0] == 0 && bytes_[1] == 0 && bytes_[2] == 0 && bytes_[3] == 0 &&
           bytes_[4] == 0 && bytes_[5] == 0 && bytes_[6] == 0 && bytes_[7] == 0 && bytes_[8] == 0 &&
           bytes_[9] == 0 && bytes_[10] == 0xff && bytes_[11] == 0xff;
  }
  /// The 16 bytes (all zero for the empty value).
  const Bytes& bytes() const { return bytes_; }

  /// Dotted decimal for IPv4, RFC 5952 for other IPv6 addresses (lower-case
  /// hex, no leading zeros, the first longest run of two or more zero groups
  /// written as "::"), "<nil>" for the empty value.
  std::string String() const;
  /// Writes the printed form to `out`, which must have room for
  /// kMaxTextSize characters; returns the end of what was written.
  char* Format(char* out) const;

  friend bool operator==(const Address&, const Address&) = default;
  /// The empty value sorts first; others by their bytes.
  friend std::strong_ordering operator<=>(const Address& a, const Address& b) {
    if (a.valid_ != b.valid_) return a.valid_ <=> b.valid_;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  Bytes bytes_{};
  bool valid_ = false;
};

std::ostream& operator<<(std::ostream& os, const Address& a);

/// An IP network: a masked address and a prefix length, as written in CIDR
/// notation. A network parsed from IPv4 text has a 4-byte mask (prefix at
/// most 32); one parsed from IPv6 text a 16-byte mask (prefix at most 128).
class Network {
 public:
  /// Parses "address/prefix": the address as Address::Parse takes it, then
  /// "/" and a decimal prefix length (digits only, leading zeros allowed) of
  /// at most 32 after IPv4 text or 128 after IPv6 text. The address is
  /// masked ("192.0.2.1/24" is 192.0.2.0/24). On failure the error reads
  /// "invalid CIDR address: <text>".
  static std::expected<Network, std::string> Parse(std::string_view text);

  /// The network of `a` with `bits` prefix bits, counted as Parse counts
  /// them for IPv4 text (`ipv4_text`, bits <= 32; `a` must be IPv4) or IPv6
  /// text (bits <= 128). Host bits of `a` are cleared.
  static Network Make(const Address& a, int bits, bool ipv4_text);

  /// Longest printed form: an IPv6 address, "/" and three digits.
  static constexpr std::size_t kMaxTextSize = Address::kMaxTextSize + 4;

  /// The network address (host bits zero), in 16-byte form.
  const Address& Addr() const { return addr_; }
  /// The prefix length as written (0-32 after IPv4 text, 0-128 after IPv6).
  int Bits() const { return bits_; }
  /// True when parsed from IPv4 text (a 4-byte mask).
  bool IsIPv4Text() const { return v4_text_; }
  /// The mask in 16-byte form: a 4-byte mask is preceded by twelve 0xFF.
  Address::Bytes Mask16() const;
  /// The first and last addresses of the network in 16-byte form.
  Address First() const { return addr_; }
  Address Last() const;

  /// Containment as IP networks are usually tested: an IPv4 address is only
  /// in a network whose address is IPv4 (IPv4 text, or IPv4-mapped IPv6
  /// text), compared through its four IPv4 bytes; any other address only in
  /// a network whose address is not IPv4. The empty value is in no network.
  bool Contains(const Address& a) const;

  /// "a.b.c.d/n" for a network whose address is IPv4 (n counted in IPv4
  /// bits), else the RFC 5952 text of the address, "/" and the prefix.
  std::string String() const;
  /// Writes String() to `out` (room for kMaxTextSize); returns the end.
  char* Format(char* out) const;

  friend bool operator==(const Network&, const Network&) = default;

 private:
  Address addr_;
  std::uint8_t bits_ = 0;
  bool v4_text_ = false;
  std::uint64_t mask_hi_ = 0, mask_lo_ = 0;  // 16-byte mask, host order halves
};

}  // namespace captcha::net

template <>
struct fmt::formatter<captcha::net::Address> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const captcha::net::Address& a, Context& ctx) const {
    char buf[captcha::net::Address::kMaxTextSize];
    return fmt::formatter<std::string_view>::format(
        std::string_view(buf, static_cast<std::size_t>(a.Format(buf) - buf)), ctx);
  }
};
