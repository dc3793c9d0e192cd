/*
 * Decodes UTF-8 and renders texts as double-quoted literals with backslash escapes. Quote first
 * checks for any byte that needs attention and, if there is none, wraps the text unchanged;
 * otherwise it walks the text one DecodeRune result at a time, copying printable code points as
 * their original bytes.
 */
#include "log/quote.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

namespace captcha::log {

Rune DecodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{0xFFFD, 1, false};
  std::size_t n;
  char32_t cp;
  char32_t min;
  // Lead bytes 80–C1 and F5–FF start no valid sequence: 80–BF are continuation bytes, and C0 or C1
  // could only begin overlong forms.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // A short input is rejected before any continuation byte is read, so indexing stays inside s.
  if (s.size() < n) return bad;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // E0 80 80 decodes to 0, which is below min 0x800, so the overlong form is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, n, true};
}

namespace {

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Non-ASCII spaces such as U+00A0 are category Zs, which is not listed, so they are escaped.
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER: case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK: case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL: case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  // Most texts are plain printable ASCII: nothing to escape.
  bool plain = true;
  // DEL (0x7F) also takes the slow path, where it becomes \x7f.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return out;
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (!r.valid) {
      // Invalid input has size 1, so only this byte is escaped and decoding retries at the next
      // one.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (r.value == '"' || r.value == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.value));
    } else if (isPrint(r.value)) {
      out.append(text.substr(0, r.size));
    } else {
      switch (r.value) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.value < 0x20 || r.value == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.value));
          } else if (r.value < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.value));
          }
      }
    }
    text.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace captcha::log
