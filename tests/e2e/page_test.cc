// The challenge page end to end, with a test template that prints the page
// data, so each of its ten keys can be checked.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "e2e/harness.h"

namespace captcha::e2e {
namespace {

using Data = std::map<std::string, std::string>;

// Parses "key=value\n" lines printed by the test template.
Data pageData(const std::string& body) {
  Data out;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first '=' splits a line, so a value that itself holds '=' stays whole; a line
    // without '=' is dropped, and a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The layout prints every key of the page data as "key=value" lines and the index template is
// empty, so a body is exactly the page data. The English locale lacks index_title while the German
// one has it.
void writeSite(const TempDir& site, bool logos) {
  site.write("templates/layout.html", "{{range $k, $v := .}}{{$k}}={{$v}}\n{{end}}");
  site.write("templates/index/index.html", "");
  site.write("locales/en.all.json", R"([{"id":"other","translation":"x"}])");
  site.write("locales/de.all.json", R"([{"id":"index_title","translation":"Bestätigen Sie, dass Sie ein Mensch sind"}])");
  if (logos) {
    // Each name gets ".png" appended, so "zz.png" becomes zz.png.png; the cases expect "acme" for
    // an acme-shop host and "Shop" only for the capitalised host. readme.txt is the one file here
    // that does not end in .png.
    for (std::string name : {"acme", "acme-shop", "Shop", "zz.png"}) site.write("assets/logos/" + name + ".png", "png");
    site.write("assets/logos/readme.txt", "not a logo");
  }
}

class Page : public ::testing::Test {
 protected:
  // One service and one site serve the whole suite; teardown deletes the service before the
  // directory it reads from.
  static void SetUpTestSuite() {
    site_ = new TempDir();
    writeSite(*site_, true);
    service_ = new Service({"-base-dir", site_->path().string(), "-url-prefix", "/gate/",
                            "-recaptcha-key", "site-key-1"});
  }
  static void TearDownTestSuite() {
    delete service_;
    delete site_;
  }
  // Every page must answer 200 as UTF-8 HTML; the checks are EXPECTs, so a failing query still
  // returns whatever body came back, parsed.
  static Data get(const std::string& query, std::vector<std::string> headers = {}) {
    Response r = request(service_->port(), "GET", "/gate/" + query, headers);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    return pageData(r.body);
  }
  static TempDir* site_;
  static Service* service_;
};
TempDir* Page::site_;
Service* Page::service_;

// The cases expect the host without port or IPv6 brackets, and an empty website for a non-numeric
// port or a referer without a scheme. '+' decodes to a space and %2B to '+', which the template
// escapes. Of two r values, the first wins, and the ';' after x=1 does not stop r from being read.
TEST_F(Page, WebsiteRefererAndLogo) {
  struct Case {
    std::string query, website, referer, logo;
  } cases[] = {
      {"", "", "", "quorvane"},
      {"?r=https://Shop.example.com:8443/cart", "Shop.example.com", "https://Shop.example.com:8443/cart", "Shop"},
      {"?r=https://shop.example.com/cart", "shop.example.com", "https://shop.example.com/cart", "quorvane"},
      {"?r=http://[2001:db8::1]:8080/", "2001:db8::1", "http://[2001:db8::1]:8080/", "quorvane"},
      {"?r=https://example.com:abc/", "", "https://example.com:abc/", "quorvane"},
      {"?r=example.com/page", "", "example.com/page", "quorvane"},
      {"?r=a+b%2Bc", "", "a b&#43;c", "quorvane"},  // as the template escapes it
      {"?r=https://shop.acme-shop.example/", "shop.acme-shop.example", "https://shop.acme-shop.example/", "acme"},
      {"?x=1;r=https://acme.example/&r=second", "acme.example", "https://acme.example/", "acme"},
  };
  for (const auto& c : cases) {
    Data d = get(c.query);
    EXPECT_EQ(d["Website"], c.website) << c.query;
    EXPECT_EQ(d["Referer"], c.referer) << c.query;
    EXPECT_EQ(d["Logo"], c.logo) << c.query;
    // Whatever the query, the page data always has the same ten keys.
    EXPECT_EQ(d.size(), 10u) << c.query;
  }
  // The non-numeric port case must also leave its parse failure on stderr.
  EXPECT_TRUE(service_->process().waitForErr("Failed to parse URI https://example.com:abc/: "))
      << service_->process().err();
}

TEST_F(Page, TheOtherKeys) {
  // Of two X-Forwarded-For headers, only the first one's value is expected in ForwardedFor, while
  // Source is the loopback peer.
  Data d = get("?r=x", {"X-Forwarded-For: 203.0.113.9, 10.0.0.1", "X-Forwarded-For: 198.51.100.1"});
  EXPECT_EQ(d["ForwardedFor"], "203.0.113.9, 10.0.0.1");
  EXPECT_EQ(d["Source"], "127.0.0.1");
  EXPECT_EQ(d["RealIP"], "");
  EXPECT_EQ(d["RecaptchaKey"], "site-key-1");
  EXPECT_EQ(d["URLPrefix"], "/gate/");
  EXPECT_EQ(d["Locale"], "en");
  EXPECT_EQ(d["Title"], "index_title");  // no translation of it in en

  // Accept-Language lists de first with the highest weight, so the German locale and its title are
  // expected.
  Data de = get("", {"Accept-Language: de-DE,de;q=0.9,en;q=0.8"});
  EXPECT_EQ(de["Locale"], "de");
  EXPECT_EQ(de["Title"], "Bestätigen Sie, dass Sie ein Mensch sind");
}

// Without logo files even acme.example falls back to the default logo; the empty port lets the
// service pick one, which is read from the log.
TEST(PageWithoutLogos, DefaultLogoAndAnIPv6Peer) {
  TempDir site;
  writeSite(site, false);
  Process p({binary(), "-base-dir", site.path().string(), "-listen", "[::1]", "-port", ""});
  ASSERT_TRUE(p.waitForErr("Listening and serving HTTP on [::1]:")) << p.err();
  const std::string err = p.err();
  // The port follows the last ':' of the log line, the one after "]".
  const int port = std::stoi(err.substr(err.rfind(':') + 1));
  // Connecting over ::1 makes the peer address, and so Source, an IPv6 one.
  auto r = parseResponse(exchangeRaw(port, "GET /?r=https://acme.example/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "::1"));
  ASSERT_TRUE(r.has_value());
  Data d = pageData(r->body);
  EXPECT_EQ(d["Logo"], "quorvane");
  EXPECT_EQ(d["Source"], "::1");
}

// A missing layout makes startup panic, naming layout.html, with status 2.
TEST(PageStartup, TemplateFailuresEndTheStart) {
  TempDir site;
  site.write("templates/index/index.html", "x");  // no layout
  Outcome o = runCaptcha({"-base-dir", site.path().string(), "-port", ""});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("\npanic: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("layout.html"), std::string::npos);

  site.write("templates/layout.html", "{{template \"missing\" .}}");
  site.write("templates/index/index.html", "{{if}}");
  o = runCaptcha({"-base-dir", site.path().string(), "-port", ""});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("index.html:1"), std::string::npos) << o.err;

  // Only a layout: the service starts and the page answers 500, empty.
  TempDir only;
  only.write("templates/layout.html", "L");
  Service s({"-base-dir", only.path().string()});
  Response r = request(s.port(), "GET", "/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

// One extra locale file holding an empty list is enough to stop startup with status 1.
TEST(PageStartup, BadTranslationsEndWithStatusOne) {
  TempDir site;
  writeSite(site, false);
  site.write("locales/xx.all.json", "[]");
  Outcome o = runCaptcha({"-base-dir", site.path().string(), "-port", ""});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Failed to load translation "), std::string::npos) << o.err;
}

}  // namespace
}  // namespace captcha::e2e
