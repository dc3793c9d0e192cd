/*
 * Parses and formats option values: booleans from a fixed set of spellings, 64-bit integers with
 * an optional sign and base prefix, and durations made of number-and-unit segments summed in
 * nanoseconds. A parser that fails returns a ValueError, which describe() turns into message text.
 * formatDuration writes a Duration back in the unit syntax that parseDuration reads, building the
 * text from its last unit toward the front.
 */
#include "config/values.h"

#include <limits>

namespace captcha::config {

std::string_view describe(ValueError e) {
  // Every error other than kRange reads as a parse error.
  return e == ValueError::kRange ? "value out of range" : "parse error";
}

std::expected<bool, ValueError> parseBool(std::string_view s) {
  // Only these exact spellings match; mixed case such as tRUE, or surrounding blanks, falls
  // through to kSyntax.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(ValueError::kSyntax);
}

std::expected<std::int64_t, ValueError> parseInt(std::string_view s) {
  bool neg = false;
  // The sign comes before any base prefix, so -0x10 parses as -16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; s.remove_prefix(2); break;
      case 'o': case 'O': base = 8; s.remove_prefix(2); break;
      case 'b': case 'B': base = 2; s.remove_prefix(2); break;
      // A 0 followed by anything else means octal with only the 0 removed: 017 is 15, and 09 fails
      // because 9 is outside the base. A lone 0 stays decimal, since the switch needs two
      // characters.
      default: base = 8; s.remove_prefix(1); break;
    }
  }
  if (s.empty()) return std::unexpected(ValueError::kSyntax);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::unexpected(ValueError::kSyntax);
    if (d >= base) return std::unexpected(ValueError::kSyntax);
    // The test keeps v * base + d within 64 unsigned bits. After an overflow the remaining
    // characters are still checked, so a bad digit later on still reports kSyntax.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    else v = v * base + d;
  }
  const std::uint64_t limit = std::uint64_t{1} << 63;
  // A negative value may reach 2^63, the magnitude of the int64 minimum; a positive one must stay
  // below it.
  if (overflow || (neg ? v > limit : v >= limit)) return std::unexpected(ValueError::kRange);
  // Negation in unsigned arithmetic: for v = 2^63 this yields the int64 minimum without signed
  // overflow.
  return neg ? static_cast<std::int64_t>(~v + 1) : static_cast<std::int64_t>(v);
}

namespace {

std::uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // µ (micro sign, mu)
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  // Zero means an unknown unit to parseDuration; names are case-sensitive, so MS is rejected.
  return 0;
}

}  // namespace

std::expected<Duration, ValueError> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return std::unexpected(ValueError::kSyntax);
  const std::uint64_t limit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    // Each segment must start with a digit or a dot, so .5s is accepted and a unit without a
    // number is not.
    if (!(s[0] == '.' || isDigit(s[0]))) return std::unexpected(ValueError::kSyntax);
    // Whole part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool whole_overflow = false;
    while (i < s.size() && isDigit(s[i])) {
      if (whole > (limit - 1) / 10) whole_overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > limit) whole_overflow = true;
      ++i;
    }
    // Exactly 2^63 passes here, so -9223372036854775808ns can yield the int64 minimum.
    if (whole_overflow) return std::unexpected(ValueError::kSyntax);
    const bool pre = i > 0;
    // Fraction: keep as many digits as fit, scaled.
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      bool overflowed = false;
      while (i < s.size() && isDigit(s[i])) {
        if (!overflowed) {
          // Digits beyond what frac can hold are consumed but not kept, and scale grows only with
          // kept digits, so frac / scale stays the value of the kept prefix.
          if (frac > (limit - 1) / 10) {
            overflowed = true;  // ignore digits that no longer matter
          } else {
            frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      post = i > start;
    }
    // A dot with no digits on either side is not a number; 5.s and .5s both pass.
    if (!pre && !post) return std::unexpected(ValueError::kSyntax);
    // The unit runs to the next dot or digit, where the next segment starts: in 2h45m the first
    // pass reads h, the second 45m.
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == i) return std::unexpected(ValueError::kSyntax);  // missing unit
    const std::uint64_t unit = unitNanos(s.substr(i, u - i));
    if (unit == 0) return std::unexpected(ValueError::kSyntax);  // unknown unit
    // For h, limit / unit is 2562047, so 2562048h is rejected before the multiply can overflow.
    if (whole > limit / unit) return std::unexpected(ValueError::kSyntax);
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // For 1.5h: whole 1, frac 5, scale 10, so v = 3600000000000 + 5 * 360000000000 =
      // 5400000000000 ns; the double product is truncated toward zero.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > limit) return std::unexpected(ValueError::kSyntax);
    }
    total += v;
    if (total > limit) return std::unexpected(ValueError::kSyntax);
    s.remove_prefix(u);
  }
  // A negative total may equal 2^63 and becomes the int64 minimum; a positive total must stay at
  // or below 2^63 - 1.
  if (neg) return Duration{static_cast<std::int64_t>(~total + 1)};
  if (total > limit - 1) return std::unexpected(ValueError::kSyntax);
  return Duration{static_cast<std::int64_t>(total)};
}

namespace {

// Writes v/10^prec's fraction digits (without trailing zeros) in front of
// `out` (which is filled from the back) and returns v/10^prec.
std::uint64_t fmtFrac(std::string& out, std::uint64_t v, int prec) {
  // Digits are read lowest first and kept only from the first nonzero one, so 1500000 with prec 6
  // writes .5 and returns 1.
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void fmtInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string formatDuration(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = ~u + 1;
  std::string out;
  // Below one second a single unit carries the rest as a fraction: 1500000 ns becomes 1.5ms.
  if (u < 1'000'000'000) {
    int prec;
    if (u < 1'000) {
      out = "ns";
      prec = 0;
    } else if (u < 1'000'000) {
      out = "\xC2\xB5s";
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = fmtFrac(out, u, prec);
    fmtInt(out, u);
  } else {
    out = "s";
    u = fmtFrac(out, u, 9);
    fmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      fmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        fmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace captcha::config
