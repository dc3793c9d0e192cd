#include "net/address.h"

#include "net/big_endian.h"

#include <bit>
#include <cstring>
#include <ostream>

namespace captcha::net {
namespace {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal octets 0-255 separated by ".", no leading zeros
// (a leading zero would be read as octal by some parsers and as decimal by
// others, so such text is refused).
bool parseIPv4(std::string_view s, std::uint8_t* out) {
  std::size_t p = 0;
  const std::size_t n = s.size();
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (p >= n || s[p] != '.') return false;
      ++p;
    }
    if (p >= n || !isDigit(s[p])) return false;
    unsigned v = static_cast<unsigned>(s[p++] - '0');
    if (v == 0 && p < n && isDigit(s[p])) return false;
    while (p < n && isDigit(s[p])) {
      v = v * 10 + static_cast<unsigned>(s[p++] - '0');
      if (v > 255) return false;
    }
    out[k] = static_cast<std::uint8_t>(v);
  }
  return p == n;
}

// RFC 4291 section 2.2 text forms.
bool parseIPv6(std::string_view s, std::uint8_t* out) {
  std::uint8_t ip[16] = {};
  const std::size_t n = s.size();
  std::size_t p = 0;
  int i = 0;          // bytes filled
  int ellipsis = -1;  // byte index where "::" stands
  if (n >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    p = 2;
    if (p == n) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < 16) {
    const std::size_t start = p;
    unsigned acc = 0;
    while (p < n && p - start < 5) {
      const int h = hexValue(s[p]);
      if (h < 0) break;
      acc = (acc << 4) | static_cast<unsigned>(h);
      ++p;
    }
    const std::size_t digits = p - start;
    if (digits == 0 || digits > 4) return false;
    if (p < n && s[p] == '.') {
      // Embedded IPv4: only in the last 32 bits, and only with room for it.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parseIPv4(s.substr(start), ip + i)) return false;
      i += 4;
      p = n;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    if (p == n) break;
    if (s[p] != ':') return false;
    ++p;
    if (p == n) return false;  // a single trailing colon
    if (s[p] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      ++p;
      if (p == n) break;
    }
  }
  if (p != n) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    const int gap = 16 - i;
    std::memmove(ip + ellipsis + gap, ip + ellipsis, static_cast<std::size_t>(i - ellipsis));
    std::memset(ip + ellipsis, 0, static_cast<std::size_t>(gap));
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  std::memcpy(out, ip, 16);
  return true;
}

char* writeDecimal(char* out, unsigned v) {
  if (v >= 100) {
    *out++ = static_cast<char>('0' + v / 100);
    v %= 100;
    *out++ = static_cast<char>('0' + v / 10);
    *out++ = static_cast<char>('0' + v % 10);
  } else if (v >= 10) {
    *out++ = static_cast<char>('0' + v / 10);
    *out++ = static_cast<char>('0' + v % 10);
  } else {
    *out++ = static_cast<char>('0' + v);
  }
  return out;
}

char* writeHexGroup(char* out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      *out++ = kHex[d];
      started = true;
    }
  }
  return out;
}


// The high and low halves of a 16-byte mask with `ones` leading one bits.
void maskHalves(int ones, std::uint64_t& hi, std::uint64_t& lo) {
  hi = ones <= 0 ? 0 : ones >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - ones);
  lo = ones <= 64 ? 0 : ones >= 128 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (128 - ones);
}

}  // namespace

std::optional<Address> Address::Parse(std::string_view text) noexcept {
  Bytes b{};
  // A valid IPv6 text always has a ":" before any "."; a valid IPv4 text has
  // none at all.
  if (text.find(':') != std::string_view::npos) {
    if (!parseIPv6(text, b.data())) return std::nullopt;
  } else {
    b[10] = 0xff;
    b[11] = 0xff;
    if (!parseIPv4(text, b.data() + 12)) return std::nullopt;
  }
  return FromBytes(b);
}

char* Address::Format(char* out) const {
  if (!valid_) {
    std::memcpy(out, "<nil>", 5);
    return out + 5;
  }
  if (Is4()) {
    for (int k = 12; k < 16; ++k) {
      if (k > 12) *out++ = '.';
      out = writeDecimal(out, bytes_[k]);
    }
    return out;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{bytes_[2 * g]} << 8) | bytes_[2 * g + 1];
  // The first longest run of two or more zero groups becomes "::"
  // (RFC 5952 section 4.2).
  int best = -1, bestLen = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > bestLen) {
      best = g;
      bestLen = end - g;
    }
    g = end;
  }
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      *out++ = ':';
      *out++ = ':';
      g += bestLen - 1;
      continue;
    }
    if (g > 0 && g != best + bestLen) *out++ = ':';
    out = writeHexGroup(out, groups[g]);
  }
  return out;
}

std::string Address::String() const {
  char buf[kMaxTextSize];
  return std::string(buf, Format(buf));
}

std::ostream& operator<<(std::ostream& os, const Address& a) { return os << a.String(); }

std::expected<Network, std::string> Network::Parse(std::string_view text) {
  auto fail = [&] { return std::unexpected("invalid CIDR address: " + std::string(text)); };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string_view addrText = text.substr(0, slash);
  const std::string_view bitsText = text.substr(slash + 1);
  const auto addr = Address::Parse(addrText);
  if (!addr) return fail();
  if (bitsText.empty()) return fail();
  // Any number of leading zeros; stop counting once the value is too large.
  const bool v4 = addrText.find(':') == std::string_view::npos;
  unsigned bits = 0;
  for (char c : bitsText) {
    if (!isDigit(c)) return fail();
    bits = bits * 10 + static_cast<unsigned>(c - '0');
    if (bits > (v4 ? 32u : 128u)) return fail();
  }
  return Make(*addr, static_cast<int>(bits), v4);
}

Network Network::Make(const Address& a, int bits, bool ipv4_text) {
  Network n;
  n.bits_ = static_cast<std::uint8_t>(bits);
  n.v4_text_ = ipv4_text;
  maskHalves(ipv4_text ? 96 + bits : bits, n.mask_hi_, n.mask_lo_);
  Address::Bytes b = a.bytes();
  storeBE64(b.data(), loadBE64(b.data()) & n.mask_hi_);
  storeBE64(b.data() + 8, loadBE64(b.data() + 8) & n.mask_lo_);
  n.addr_ = Address::FromBytes(b);
  return n;
}

Address::Bytes Network::Mask16() const {
  Address::Bytes m;
  storeBE64(m.data(), mask_hi_);
  storeBE64(m.data() + 8, mask_lo_);
  return m;
}

Address Network::Last() const {
  Address::Bytes b = addr_.bytes();
  storeBE64(b.data(), loadBE64(b.data()) | ~mask_hi_);
  storeBE64(b.data() + 8, loadBE64(b.data() + 8) | ~mask_lo_);
  return Address::FromBytes(b);
}

bool Network::Contains(const Address& a) const {
  // An IPv6-text network whose masked address is IPv4-mapped has a prefix of
  // at least 96, so comparing all 16 bytes under the 16-byte mask compares
  // the four IPv4 bytes under the IPv4 part of the mask.
  if (a.IsEmpty() || a.Is4() != addr_.Is4()) return false;
  const std::uint8_t* x = a.bytes().data();
  const std::uint8_t* y = addr_.bytes().data();
  return (loadBE64(x) & mask_hi_) == loadBE64(y) && (loadBE64(x + 8) & mask_lo_) == loadBE64(y + 8);
}

char* Network::Format(char* out) const {
  out = addr_.Format(out);
  *out++ = '/';
  const int bits = addr_.Is4() && !v4_text_ ? bits_ - 96 : bits_;
  return writeDecimal(out, static_cast<unsigned>(bits));
}

std::string Network::String() const {
  char buf[kMaxTextSize];
  return std::string(buf, Format(buf));
}

}  // namespace captcha::net
