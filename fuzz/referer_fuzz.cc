// libFuzzer target for URL and referer parsing down to the cookie domain:
// parseURLRef, hostWithoutPort, cookieDomain and validCookieDomain on
// arbitrary text, and the Set-Cookie header built from the result, which
// must stay one well-formed header value.
#include <string>

#include "fuzz_util.h"
#include "gate/cookie.h"
#include "net/url.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = captcha::fuzz::text(data, size);

  const auto ref = captcha::net::parseURLRef(in);
  std::string host;
  if (!ref) {
    FUZZ_CHECK(ref.error().starts_with("parse \"" + std::string(in) + "\": "));
  } else {
    FUZZ_CHECK(ref->has_authority || ref->host.empty());
    host = captcha::net::hostWithoutPort(ref->host);
    FUZZ_CHECK(host.size() <= ref->host.size());
    FUZZ_CHECK(std::string_view(ref->host).find(host) != std::string_view::npos);
  }
  (void)captcha::net::hostWithoutPort(in);

  // The cookie domain is the host itself or a parent of it.
  const auto domain = captcha::gate::cookieDomain(in);
  if (domain) {
    FUZZ_CHECK(ref.has_value());
    const std::string h = lower(host);
    FUZZ_CHECK(!domain->empty());
    FUZZ_CHECK(h == *domain || h.ends_with("." + *domain));
  }

  // A valid Domain attribute holds only letters, digits, "-" and ".".
  for (std::string_view d : {in, domain ? std::string_view(*domain) : std::string_view()}) {
    if (captcha::gate::validCookieDomain(d)) {
      FUZZ_CHECK(d.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789-.") == std::string_view::npos);
    }
  }

  captcha::http::Response response;
  const captcha::config::Options options;
  captcha::gate::setHumanCookie(response, options,
                                captcha::gate::CookieInput{"192.0.2.1", 1573826400, std::string(in)},
                                domain, 1573825200);
  const std::string_view header = response.headers.get("Set-Cookie");
  FUZZ_CHECK(!header.empty());
  for (unsigned char c : header) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  std::size_t attributes = 0;
  for (char c : header) attributes += c == ';';
  FUZZ_CHECK(attributes == (header.find("; Domain=") != std::string_view::npos ? 3u : 2u));
  return 0;
}
