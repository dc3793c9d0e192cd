// libFuzzer target for the event encoder: whatever the client address,
// status and URL hold, the payload must decode as one JSON object with the
// keys in wire order, the same numbers, and the same strings, except that
// each byte that is not part of a valid UTF-8 sequence reads as U+FFFD.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstring>
#include <string>

#include "events/captcha_log.h"
#include "fuzz_util.h"

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0: decoded and then
// judged by its code point (no overlong form, no surrogate, at most
// U+10FFFF).
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

// `s` with every byte outside a valid sequence replaced by U+FFFD.
std::string expectedText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequenceAt(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::int64_t number(std::string_view bytes) {
  std::int64_t v = 0;
  if (bytes.empty()) return v;
  std::memcpy(&v, bytes.data(), std::min(bytes.size(), sizeof v));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = captcha::fuzz::splitNul(captcha::fuzz::text(data, size));
  const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };

  captcha::events::CaptchaLog record;
  record.IP = part(0);
  record.Status = part(1);
  record.URL = part(2);
  record.ExpiresAt = number(part(3));
  record.CreatedAt = number(part(4));
  const std::string payload = captcha::events::encodeEvent(record);

  // Nothing HTML-sensitive, no control byte and no line separator is
  // written as it is.
  for (unsigned char c : payload) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  FUZZ_CHECK(payload.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(payload.find("\xE2\x80\xA9") == std::string::npos);

  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(payload, ec);
  if (ec) {
    std::fprintf(stderr, "payload does not parse (%s): %s\n", ec.message().c_str(), payload.c_str());
  }
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(v.is_object());
  const boost::json::object& o = v.as_object();
  FUZZ_CHECK(o.size() == 5);
  static constexpr std::string_view kKeys[] = {"ip", "expires", "created", "status", "url"};
  std::size_t k = 0;
  for (const auto& member : o) FUZZ_CHECK(member.key() == kKeys[k++]);
  FUZZ_CHECK(o.at("expires").is_int64() && o.at("expires").get_int64() == record.ExpiresAt);
  FUZZ_CHECK(o.at("created").is_int64() && o.at("created").get_int64() == record.CreatedAt);
  FUZZ_CHECK(o.at("ip").is_string() && o.at("ip").get_string() == expectedText(record.IP));
  FUZZ_CHECK(o.at("status").is_string() &&
             o.at("status").get_string() == expectedText(record.Status));
  FUZZ_CHECK(o.at("url").is_string() && o.at("url").get_string() == expectedText(record.URL));
  return 0;
}
