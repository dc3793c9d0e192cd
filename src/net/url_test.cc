/*
 * Checks which browser-style references parseURLRef accepts, the host it reports, the exact text
 * of its port error, and how hostWithoutPort strips ports and IPv6 brackets.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace captcha::net {
namespace {

TEST(URL, HostsOfReferences) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
  } cases[] = {
      {"https://Shop.example.com:8443/cart", true, "Shop.example.com:8443"},
      {"https://acme.example.com/a b?q=\"x\"&y={1}", true, "acme.example.com"},
      {"https://acme.example.com/caf\xC3\xA9", true, "acme.example.com"},
      {"//cdn.example.org/x y", true, "cdn.example.org"},
      {"http://[2001:db8::1]:8080/", true, "[2001:db8::1]:8080"},
      {"example.com/page", true, ""},
      {"a b", true, ""},
      {"https://example.com:abc/", false, ""},
      {"https://exa mple.com/", false, ""},
      {"https://example.com/\n", false, ""},
  };
  // A reference without "//" has no authority, so its host is empty; a blank inside the host or a
  // control character anywhere makes parsing fail.
  for (const auto& c : cases) {
    auto r = parseURLRef(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) EXPECT_EQ(r->host, c.host) << c.text;
  }
  EXPECT_EQ(parseURLRef("https://example.com:abc/").error(),
            "parse \"https://example.com:abc/\": invalid port \":abc\" after host");
  EXPECT_EQ(hostWithoutPort("Shop.example.com:8443"), "Shop.example.com");
  EXPECT_EQ(hostWithoutPort("[2001:db8::1]:8080"), "2001:db8::1");
  // An empty port after the last ":" is removed as well.
  EXPECT_EQ(hostWithoutPort("example.com:"), "example.com");
}

}  // namespace
}  // namespace captcha::net
