/*
 * Writes text as a JSON string literal in one pass, copying runs of unchanged bytes in bulk. ASCII
 * bytes are judged by the kPlain table; non-ASCII bytes go through DecodeRune, so invalid UTF-8
 * and the two line separators can be replaced.
 */
#include "log/json.h"

#include <array>

#include "log/quote.h"

namespace captcha::log {

namespace {

// ASCII bytes that are copied as they are: printable, and neither a JSON
// metacharacter nor one of the HTML-sensitive <, > and &.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  // Each escape first flushes the pending run from start to i, then moves start past the escaped
  // bytes; the final append flushes whatever run remains.
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (kPlain[b]) {
        ++i;
        continue;
      }
      out.append(text.substr(start, i - start));
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRune(text.substr(i));
    const std::size_t n = r.valid ? r.size : 0;
    // An invalid byte is replaced on its own and scanning resumes at the next byte, so valid ASCII
    // after a bad lead byte is kept.
    if (n == 0) {
      out.append(text.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out.append(text.substr(start, i - start));
      // The earlier mask test with 0xFE accepted both A8 and A9; this picks which one.
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

}  // namespace captcha::log
