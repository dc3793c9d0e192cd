/*
 * Formats template Values as text: UTF-8 decoding and encoding, quoted strings with escapes,
 * shortest round-trip floats, and printf-style Sprint, Sprintln and Sprintf. Sprintf parses each
 * directive into a Spec and hands it to fmtValue, which dispatches on the Value's kind to fmtInt,
 * fmtFloat or fmtString. Each of those builds a body string and ends in pad, which applies width
 * and the minus and zero flags. AppendValue is the plain %v path that Sprint and Sprintln use,
 * with a fast path for strings and ints. Shared state is limited to the two constant hex digit
 * tables.
 */
#include "tmpl/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace captcha::tmpl {

// Decodes one UTF-8 sequence starting at byte i, which must be in range, and sets width to the
// bytes consumed. Truncated, overlong, surrogate or out-of-range input yields U+FFFD with width 1,
// so callers step past exactly one bad byte. Example: C3 A9 gives (0x03<<6)|0x29 = 0xE9 with width
// 2.
char32_t DecodeRune(std::string_view s, size_t i, int& width) {
  auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) return b0;
  // Returns the low six payload bits of the byte k places past i, or -1 if that byte is past the
  // end or is not of the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode overlong ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    width = 2;
    return ((b0 & 0x1F) << 6) | c1;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0xFFFD;
    char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects overlong three-byte forms and UTF-16 surrogates. E0 80 80 decodes to 0, which is
    // below 0x800, so it becomes U+FFFD.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    width = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0xFFFD;
    char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // F4 90 80 80 decodes to 0x110000, above the Unicode maximum, so it is replaced.
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    width = 4;
    return r;
  }
  // Stray continuation bytes and lead bytes F5 to FF end up here.
  return 0xFFFD;
}

// Surrogates and values above 0x10FFFF are first replaced with U+FFFD, so the bytes appended are
// always valid UTF-8. Example: 0xE9 becomes C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// An approximation of unicode.IsPrint for runes outside ASCII: format and
// control characters, separators other than the space, private use and
// non-characters are not printable.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Covers the C1 controls 0x80 to 0x9F and the soft hyphen.
  if (r <= 0x9F || r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // The mask drops the plane bits, so this catches the last two code points of every plane, for
  // example U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  // Planes 15 and 16 are private use.
  if (r >= 0xF0000) return false;
  return true;
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && isPrintRune(r)) : isPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // Two hex digits are enough here because r is below 0x80.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kHexLower[r >> 4]);
    out.push_back(kHexLower[r & 0xF]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kHexLower[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kHexLower[(r >> s) & 0xF]);
  }
}

// The shortest decimal digits of |d| and its decimal exponent: d = 0.DIGITS
// x 10^point... expressed as digits "d1d2..." and `exp` such that
// d = d1.d2d3... x 10^exp.
void shortestDigits(double d, std::string& digits, int& exp) {
  // to_chars in scientific form without a precision gives the shortest text that round-trips.
  // 1234.5 gives "1.2345e+03", so digits becomes "12345" and exp becomes 3.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view t(buf, res.ptr - buf);
  size_t e = t.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i)
    if (t[i] != '.') digits.push_back(t[i]);
  exp = 0;
  // Skips a leading plus because from_chars does not accept one.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
}

// The exponent always has a sign and at least two digits: 5 gives "e+05", and -123 gives "e-123".
void appendExponent(std::string& out, int exp, char e) {
  out.push_back(e);
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// Shortest digits laid out in %e form (d.ddde+XX) or plain form.
void appendShortest(std::string& out, double d, bool exp_form, char e) {
  // Digits come from the magnitude, and the sign is taken from signbit. In plain form, 0.0015 has
  // digits "15" and exp -3, giving "0." plus two zeros plus "15". 1.5e3 has intlen 4, so it is
  // zero-filled to "1500".
  std::string digits;
  int exp;
  shortestDigits(d, digits, exp);
  if (std::signbit(d)) out.push_back('-');
  if (exp_form) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    appendExponent(out, exp, e);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t intlen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intlen) {
    out += digits;
    out.append(intlen - digits.size(), '0');
  } else {
    out.append(digits, 0, intlen);
    out.push_back('.');
    out.append(digits, intlen);
  }
}

// Returns true once it has written NaN or a signed Inf, so callers can stop.
bool appendSpecialFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Inf" : "+Inf";
    return true;
  }
  return false;
}

}  // namespace

void AppendFloat(std::string& out, double d) {
  if (appendSpecialFloat(out, d)) return;
  // Zero is handled before shortestDigits and keeps its sign, so it prints as "0" or "-0".
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  std::string digits;
  int exp;
  shortestDigits(d, digits, exp);
  // The exponent is computed only to choose the layout; appendShortest recomputes the digits.
  // 123456.0 prints as "123456", 1e6 as "1e+06", 0.0001 as "0.0001" and 0.00001 as "1e-05".
  appendShortest(out, d, exp < -4 || exp >= 6, 'e');
}

void AppendJSONFloat(std::string& out, double d) {
  // Negative zero also prints as plain "0" here.
  if (d == 0) {
    out += "0";
    return;
  }
  double a = std::fabs(d);
  // Exponent form is used only for magnitudes below 1e-6 or at least 1e21, so 1e20 prints all 21
  // digits.
  if (a < 1e-6 || a >= 1e21) {
    std::string tmp;
    appendShortest(tmp, d, true, 'e');
    // encoding/json writes e-7, not e-07.
    size_t n = tmp.size();
    // Only a two-digit negative exponent with a leading zero is shortened: "1e-07" becomes "1e-7",
    // while "1e+21" is left unchanged.
    if (n >= 4 && tmp[n - 4] == 'e' && tmp[n - 3] == '-' && tmp[n - 2] == '0') tmp.erase(n - 2, 1);
    out += tmp;
    return;
  }
  appendShortest(out, d, false, 'e');
}

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    int w;
    char32_t r = DecodeRune(s, i, w);
    // A byte that does not start a valid sequence is written as its own \xNN. A genuine U+FFFD in
    // the input decodes with width 3 and goes through the normal escaping. Example: "a\xff" is
    // quoted as "a\xff".
    if (r == 0xFFFD && w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\\x";
      out.push_back(kHexLower[static_cast<unsigned char>(s[i]) >> 4]);
      out.push_back(kHexLower[static_cast<unsigned char>(s[i]) & 0xF]);
    } else {
      appendEscapedRune(out, r, '"', ascii_only);
    }
    i += w;
  }
  out.push_back('"');
}

namespace {

bool isString(const Value& v) { return v.is_text(); }

// Holds the flags, width and precision parsed from one directive; -1 means width or precision is
// absent. The default verb 'v' is what AppendValue relies on.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
  char32_t verb = 'v';
};

// Counts the bytes that are not continuation bytes, so width is measured in runes: "é" counts as
// 1.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Pads `body` to the width; numbers with the zero flag pad with zeros after
// the sign.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t n = runeCount(body);
  // A body longer than the width is never truncated.
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero) {
    // Example: width 6 with the zero flag turns "-42" into "-00042".
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      out.push_back(body[0]);
      body.remove_prefix(1);
    }
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void fmtValue(std::string& out, const Value& v, Spec sp, int depth);

// Produces "%!" plus the verb, followed by "(TypeName=value)", or "(<nil>)" for null and no-value.
void badVerb(std::string& out, const Value& v, char32_t verb) {
  out += "%!";
  AppendRune(out, verb);
  out.push_back('(');
  if (v.is_null() || v.kind() == Value::Kind::kNoValue) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out.push_back('=');
    AppendValue(out, v);
  }
  out.push_back(')');
}

void fmtInt(std::string& out, int64_t i, const Spec& sp, const Value& v) {
  std::string body;
  // The magnitude is taken in unsigned arithmetic so that the most negative int64 does not
  // overflow when negated.
  uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  std::string digits;
  // Builds the digits most significant first by prepending the remainder of each division.
  auto base = [&](unsigned b, const char* hex) {
    if (u == 0) digits = "0";
    while (u != 0) {
      digits.insert(digits.begin(), hex[u % b]);
      u /= b;
    }
  };
  switch (sp.verb) {
    case 'v':
    case 'd': base(10, kHexLower); break;
    case 'x': base(16, kHexLower); break;
    case 'X': base(16, kHexUpper); break;
    case 'o':
    case 'O': base(8, kHexLower); break;
    case 'b': base(2, kHexLower); break;
    case 'c': {
      std::string s;
      // Code points outside 0 to 0x10FFFF become U+FFFD.
      AppendRune(s, static_cast<char32_t>(i < 0 || i > 0x10FFFF ? 0xFFFD : i));
      pad(out, s, sp, false);
      return;
    }
    case 'q': {
      std::string s = "'";
      char32_t r = static_cast<char32_t>(i < 0 || i > 0x10FFFF ? 0xFFFD : i);
      appendEscapedRune(s, r, '\'', sp.plus);
      s.push_back('\'');
      pad(out, s, sp, false);
      return;
    }
    case 'U': {
      std::string s = "U+";
      std::string h;
      uint64_t x = u;
      if (x == 0) h = "0";
      while (x) {
        h.insert(h.begin(), kHexUpper[x % 16]);
        x /= 16;
      }
      // At least four hex digits are used: 0x41 gives "U+0041", or "U+0041 'A'" with the sharp
      // flag.
      if (h.size() < 4) h.insert(0, 4 - h.size(), '0');
      s += h;
      if (sp.sharp && i >= 0 && i <= 0x10FFFF && isPrintRune(static_cast<char32_t>(i))) {
        s += " '";
        AppendRune(s, static_cast<char32_t>(i));
        s += "'";
      }
      pad(out, s, sp, false);
      return;
    }
    default: badVerb(out, v, sp.verb); return;
  }
  // Precision is a minimum digit count: %.3d of 7 gives "007".
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  // %.0d of zero prints no digits, only any sign and padding.
  if (sp.prec == 0 && i == 0) digits.clear();
  if (sp.sharp) {
    if (sp.verb == 'x') digits.insert(0, "0x");
    if (sp.verb == 'X') digits.insert(0, "0X");
    if (sp.verb == 'o' && digits[0] != '0') digits.insert(0, "0");
    if (sp.verb == 'b') digits.insert(0, "0b");
  }
  // %O always carries the 0o prefix, whereas the other prefixes need the sharp flag.
  if (sp.verb == 'O') digits.insert(0, "0o");
  if (i < 0) {
    body = "-";
  } else if (sp.plus) {
    body = "+";
  } else if (sp.space) {
    body = " ";
  }
  body += digits;
  Spec p = sp;
  // An explicit precision turns off zero padding, so %08.3d of 5 gives five spaces and then "005".
  if (sp.prec >= 0) p.zero = false;
  pad(out, body, p, true);
}

void fmtFloat(std::string& out, double d, const Spec& sp, const Value& v) {
  std::string body;
  char verb = static_cast<char>(sp.verb);
  switch (sp.verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
    case 'f':
    case 'F': break;
    default: badVerb(out, v, sp.verb); return;
  }
  // NaN and Inf are never zero-padded. Positive Inf shows a plus sign unless the space flag is set
  // without the plus flag.
  if (std::isnan(d) || std::isinf(d)) {
    if (std::isnan(d)) {
      body = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
    } else if (d < 0) {
      body = "-Inf";
    } else {
      body = sp.space && !sp.plus ? " Inf" : "+Inf";
    }
    Spec p = sp;
    p.zero = false;
    pad(out, body, p, true);
    return;
  }
  // Without a precision, %v, %g and %G use shortest digits with the same layout thresholds as
  // AppendFloat; %G writes 'E'.
  if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.prec < 0) {
    if (d == 0) {
      body = std::signbit(d) ? "-0" : "0";
    } else {
      std::string digits;
      int exp;
      shortestDigits(d, digits, exp);
      appendShortest(body, d, exp < -4 || exp >= 6, verb == 'G' ? 'E' : 'e');
    }
  } else {
    // Otherwise the verb is mapped onto snprintf's %.*g, %.*e or %.*f with a default precision of
    // 6 and a cap of 300. Any output longer than the buffer is cut to 511 bytes.
    if (verb == 'v') verb = 'g';
    if (verb == 'F') verb = 'f';
    char fmt[8] = {'%', '.', '*', verb, 0};
    int prec = sp.prec < 0 ? 6 : sp.prec;
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, prec > 300 ? 300 : prec, d);
    if (n < 0) n = 0;
    if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
    body.assign(buf, static_cast<size_t>(n));
  }
  // The plus and space flags only prefix values that are not negative.
  if (body[0] != '-') {
    if (sp.plus) {
      body.insert(0, "+");
    } else if (sp.space) {
      body.insert(0, " ");
    }
  }
  pad(out, body, sp, true);
}

void fmtString(std::string& out, std::string_view s, const Spec& sp, const Value& v) {
  // Truncation by runes happens before quoting or hex, so %.1q of "éa" gives "é" in quotes.
  if (sp.prec >= 0) {
    // Precision truncates to that many runes.
    size_t i = 0;
    int n = 0;
    while (i < s.size() && n < sp.prec) {
      int w;
      DecodeRune(s, i, w);
      i += w;
      ++n;
    }
    s = s.substr(0, i);
  }
  switch (sp.verb) {
    case 'v':
    case 's': pad(out, s, sp, false); return;
    case 'q': {
      std::string q;
      AppendQuoted(q, s, sp.plus);
      pad(out, q, sp, false);
      return;
    }
    case 'x':
    case 'X': {
      const char* hex = sp.verb == 'x' ? kHexLower : kHexUpper;
      std::string h;
      // The space flag puts a space between bytes. With the sharp flag, every byte gets a 0x
      // prefix when spaced and only the first byte otherwise: "%# x" of "ab" gives "0x61 0x62",
      // and "%#x" gives "0x6162".
      for (size_t i = 0; i < s.size(); ++i) {
        if (sp.space && i > 0) h.push_back(' ');
        if (sp.sharp && (sp.space || i == 0)) h += sp.verb == 'x' ? "0x" : "0X";
        auto c = static_cast<unsigned char>(s[i]);
        h.push_back(hex[c >> 4]);
        h.push_back(hex[c & 0xF]);
      }
      pad(out, h, sp, false);
      return;
    }
    default: badVerb(out, v, sp.verb); return;
  }
}

void fmtValue(std::string& out, const Value& v, Spec sp, int depth) {
  // Nesting is capped, and anything deeper than 64 levels prints as "...".
  if (depth > 64) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kNoValue:
      if (sp.verb == 'v') {
        pad(out, "<nil>", sp, false);
      } else {
        badVerb(out, v, sp.verb);
      }
      return;
    case Value::Kind::kBool:
      if (sp.verb == 'v' || sp.verb == 't') {
        pad(out, v.AsBool() ? "true" : "false", sp, false);
      } else {
        badVerb(out, v, sp.verb);
      }
      return;
    case Value::Kind::kInt: fmtInt(out, v.AsInt(), sp, v); return;
    case Value::Kind::kFloat: fmtFloat(out, v.AsFloat(), sp, v); return;
    case Value::Kind::kString:
    case Value::Kind::kSafe: fmtString(out, v.AsString(), sp, v); return;
    // Each element is formatted with the same spec, so width pads each element rather than the
    // whole list.
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out.push_back(' ');
        first = false;
        fmtValue(out, e, sp, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out.push_back(' ');
        first = false;
        // Keys go through fmtString with the same verb, so a verb that strings reject, such as d,
        // reports a bad verb for every key.
        fmtString(out, k, sp, Value(k));
        out.push_back(':');
        fmtValue(out, e, sp, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kFunc:
      if (sp.verb == 'v') {
        pad(out, "func", sp, false);
      } else {
        badVerb(out, v, sp.verb);
      }
      return;
  }
}

}  // namespace

// Strings are appended raw and ints are converted directly; every other kind goes through fmtValue
// as %v with no flags.
void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kSafe: out += v.AsString(); return;
    case Value::Kind::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return;
    }
    default: fmtValue(out, v, Spec{}, 0); return;
  }
}

std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // A space is inserted only between two adjacent operands when neither of them is text.
    if (i > 0 && !isString(args[i]) && !isString(args[i - 1])) out.push_back(' ');
    AppendValue(out, args[i]);
  }
  return out;
}

std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Unlike Sprint, a space always separates operands, and a newline is always appended.
    if (i > 0) out.push_back(' ');
    AppendValue(out, args[i]);
  }
  out.push_back('\n');
  return out;
}

std::string Sprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  // Each pass copies literal text up to the next '%', then parses flags, width, precision and verb
  // in that order.
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = true;
      } else {
        break;
      }
    }
    // A '*' consumes one argument even when it is rejected. The argument must be an int between
    // -1000000 and 1000000, or the matching BAD marker is written. Literal digits stop growing
    // once the value reaches 1000000.
    auto number = [&](int& dst, bool& bad) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind() == Value::Kind::kInt &&
            args[argi].AsInt() >= -1000000 && args[argi].AsInt() <= 1000000) {
          dst = static_cast<int>(args[argi].AsInt());
        } else {
          bad = true;
        }
        ++argi;
        return;
      }
      int n = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        if (n < 1000000) n = n * 10 + (f[i] - '0');
        any = true;
        ++i;
      }
      if (any) dst = n;
    };
    bool badwidth = false, badprec = false;
    number(sp.width, badwidth);
    // A negative width taken from '*' means left-justify: a width of -5 gives the minus flag with
    // width 5.
    if (sp.width < 0 && sp.width != -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' with no digits means precision 0, and a negative precision from '*' means no
      // precision.
      sp.prec = 0;
      number(sp.prec, badprec);
      if (sp.prec < 0) sp.prec = -1;
    }
    // The minus flag overrides the zero flag, so left-justified output is padded with spaces.
    if (sp.minus) sp.zero = false;
    if (badwidth) out += "%!(BADWIDTH)";
    if (badprec) out += "%!(BADPREC)";
    // A format that ends right after '%' or its modifiers writes "%!(NOVERB)" and stops.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    int w;
    sp.verb = DecodeRune(f, i, w);
    i += w;
    // %% writes a percent sign without consuming an argument.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    // With no argument left, the directive writes "%!" plus the verb and "(MISSING)", and
    // formatting continues.
    if (argi >= args.size()) {
      out += "%!";
      AppendRune(out, sp.verb);
      out += "(MISSING)";
      continue;
    }
    const Value& v = args[argi++];
    // %T pads the type name instead of formatting the value.
    if (sp.verb == 'T') {
      pad(out, v.TypeName(), sp, false);
      continue;
    }
    fmtValue(out, v, sp, 0);
  }
  // Unused arguments are listed as "%!(EXTRA TypeName=value, ...)", with null shown as <nil>.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].is_null()) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out.push_back('=');
        AppendValue(out, args[k]);
      }
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace captcha::tmpl
