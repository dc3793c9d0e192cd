/*
 * Writes text as a double-quoted, backslash-escaped literal and parses strict signed decimal
 * 64-bit integers. quote walks the input byte by byte, copying printable ASCII and each
 * well-formed UTF-8 sequence whole and escaping every other byte. parseInt64 calls quote only to
 * build its error message, and neither function keeps state between calls.
 */
#include "asndb/number.h"

#include <fmt/format.h>

namespace captcha::asndb {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  // Allowed range for the second byte, narrowed below for lead bytes whose plain range would admit
  // overlong forms, surrogates or code points past U+10FFFF.
  unsigned lo = 0x80, hi = 0xbf;
  // ASCII, continuation bytes, 0xc0, 0xc1 and 0xf5 upward all reach the else branch, so none of
  // them starts a sequence.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of the text
  // yields 0 instead of reading past it.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // On 0 only the lead byte is escaped and scanning resumes at the next byte; a truncated
      // "\xe2\x82" becomes \xe2 then \x82, since 0x82 cannot lead.
      if (const std::size_t n = utf8Length(text, i)) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::expected<std::int64_t, std::string> parseInt64(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("strconv.ParseInt: parsing {}: {}", quote(text), why));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  // Digits are taken from the left; the first bad character or the first
  // overflow decides the reason.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const unsigned d = static_cast<unsigned>(c - '0');
    // Guarantees v * 10 + d fits in 64 unsigned bits; the int64 range itself is judged after the
    // loop.
    if (v > (UINT64_MAX - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  if (negative) {
    if (v > kLimit) return fail("value out of range");
    // Magnitude 2^63 is accepted only here: 0 - v wraps to the bit pattern of INT64_MIN.
    return static_cast<std::int64_t>(0 - v);
  }
  if (v >= kLimit) return fail("value out of range");
  return static_cast<std::int64_t>(v);
}

}  // namespace captcha::asndb
