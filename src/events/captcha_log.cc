#include "events/captcha_log.h"

#include <array>
#include <charconv>

namespace captcha::events {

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

bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// Length of the valid UTF-8 sequence that starts at s[0] (s[0] >= 0x80), or 0
// when the byte does not start one: overlong forms, surrogates and code
// points above U+10FFFF are invalid, as are truncated sequences.
std::size_t validSequenceLength(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = at(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return s.size() >= 2 && isContinuation(at(1)) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 3) return 0;
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return isContinuation(at(1), lo, hi) && isContinuation(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 4) return 0;
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return isContinuation(at(1), lo, hi) && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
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
    std::size_t n = validSequenceLength(text.substr(i));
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

void appendEventJSON(std::string& out, const CaptchaLog& record) {
  out.append("{\"ip\":");
  appendJSONString(out, record.IP);
  out.append(",\"expires\":");
  appendInt(out, record.ExpiresAt);
  out.append(",\"created\":");
  appendInt(out, record.CreatedAt);
  out.append(",\"status\":");
  appendJSONString(out, record.Status);
  out.append(",\"url\":");
  appendJSONString(out, record.URL);
  out.push_back('}');
}

std::string encodeEvent(const CaptchaLog& record) {
  std::string out;
  out.reserve(64 + record.IP.size() + record.Status.size() + record.URL.size());
  appendEventJSON(out, record);
  return out;
}

}  // namespace captcha::events
