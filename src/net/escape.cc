/*
 * Percent-encoding for URL query strings and paths. queryEscape encodes; queryUnescape and
 * pathUnescape decode through one shared helper that differs only in whether '+' means a space.
 * parseQuery splits a query into ordered name/value pairs through queryUnescape, and firstValue
 * finds the first pair with a given name.
 */
#include "net/escape.h"

namespace captcha::net {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' must be followed by two hex digits, so "%4" or "%zz" makes the whole string fail. Decoded
// bytes, "%00" included, are appended as they are.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Unreserved characters stay as they are, a space becomes '+', and every other byte becomes
// upper-case %XX; e.g. "a b/c" gives "a+b%2Fc".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }
std::optional<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

// Pieces are split on '&' or ';' and empty pieces are skipped. A piece without '=' gets an empty
// value. A pair whose name or value fails to decode is dropped alone. Duplicate names are kept in
// order.
Values parseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    const std::size_t end = query.find_first_of("&;");
    std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (piece.empty()) continue;
    std::string_view name = piece, value;
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    auto n = queryUnescape(name);
    if (!n) continue;
    auto v = queryUnescape(value);
    if (!v) continue;
    out.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

// Returns a pointer into values, valid only while values is unchanged, or nullptr when the name is
// absent.
const std::string* firstValue(const Values& values, std::string_view name) {
  for (const auto& [n, v] : values) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace captcha::net
