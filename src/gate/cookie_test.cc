#include "gate/cookie.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace captcha::gate {
namespace {

using namespace std::chrono_literals;

// Decrypts iv+ciphertext with OpenSSL directly, keeping the padding.
std::string decryptRaw(const std::string& sealed, const std::string& key) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(sealed.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(sealed.size() - 16, '\0');
  int n = 0, m = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(sealed.data()) + 16,
                    static_cast<int>(sealed.size() - 16));
  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

TEST(Cookie, ChecksumGolden) {
  // sha256 of "|192.0.2.1|1573826400", computed with sha256sum.
  EXPECT_EQ(checksum("|192.0.2.1|1573826400"),
            "d17590b17107a5b88be351d776b27941f39b942e023f8964a4c99396e71cece7");
  EXPECT_EQ(checksum("k3y|2001:db8::1|-5"),
            "19bdb5bf5d09765a8bbb4248a466b4d72b20a3ad30b05b5554b2ce2ff6eb792d");
}

TEST(Cookie, PaddingAndEncryption) {
  EXPECT_EQ(pad(""), std::string(16, '\x10'));
  EXPECT_EQ(pad("abc"), "abc" + std::string(13, '\x0d'));
  EXPECT_EQ(pad(std::string(32, 'x')), std::string(32, 'x') + std::string(16, '\x10'));

  for (std::size_t key_size : {16u, 24u, 32u}) {
    const std::string key(key_size, 'K');
    for (std::string content : {std::string("|192.0.2.1|1573826400"), std::string(32, 'c'), std::string()}) {
      auto a = encrypt(content, key);
      auto b = encrypt(content, key);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->size(), 16 + (content.size() / 16 + 1) * 16);
      EXPECT_NE(a->substr(0, 16), b->substr(0, 16)) << "a fresh IV each time";
      EXPECT_EQ(decryptRaw(*a, key), pad(content));
    }
  }
  auto bad = encrypt("x", std::string(10, 'K'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid AES key size 10 (want 16, 24 or 32 bytes)");

  // The example's sizes: 21 bytes -> 32 -> 48 with the IV -> 64 Base64 characters.
  auto sealed = encrypt("|192.0.2.1|1573826400", std::string(32, 'K'));
  EXPECT_EQ(base64Encode(*sealed).size(), 64u);
}

TEST(Cookie, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64Encode(raw), text);
    EXPECT_EQ(base64Decode(text).value(), raw);
  }
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy").value(), "foobar");
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "-_8="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(base64Decode("Zm9v!").error(), "illegal base64 data at input byte 4");
}

TEST(Cookie, Domains) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://shop.example.co.uk:8443/cart", "example.co.uk"},
      {"https://example.com/", "example.com"},
      {"https://SHOP.EXAMPLE.CO.UK/", "example.co.uk"},
      {"http://a.b.example.com", "example.com"},
      {"http://user:pw@www.example.org:80/x?y", "example.org"},
      {"https://foo.github.io/", "foo.github.io"},  // private section
      {"http://localhost:8080/", std::nullopt},
      {"http://co.uk/", std::nullopt},
      {"http://example.com./", std::nullopt},
      {"http://.example.com/", std::nullopt},
      {"http://a..example.com/", std::nullopt},
      {"http://[2001:db8::1]:8080/", std::nullopt},
      {"/relative/path", std::nullopt},
      {"", std::nullopt},
      {"example.com/page", std::nullopt},
      {"http://example.com:abc/", std::nullopt},
      {"http://192.0.2.1/", "2.1"},
  };
  for (const auto& [referer, domain] : cases) EXPECT_EQ(cookieDomain(referer), domain) << referer;

  for (std::string good : {"example.com", ".example.com", "a-b.example", "192.0.2.1", "x1.y"}) {
    EXPECT_TRUE(validCookieDomain(good)) << good;
  }
  for (std::string bad : {std::string("2.1"), std::string(""), std::string("-a.com"), std::string("a-.com"), std::string("a..com"), std::string("a_b.com"), std::string("exa mple.com"),
                          std::string(64, 'a') + ".com", std::string("::1")}) {
    EXPECT_FALSE(validCookieDomain(bad)) << bad;
  }
}

// Found by fuzz/referer_fuzz: a "%00" in the referer's host cut the host
// short where the suffix list read it, so the domain was that of a prefix of
// the host ("evil.com" for evil.com%00.example.com).
TEST(Cookie, FuzzCrashNulInRefererHost) {
  EXPECT_EQ(cookieDomain("http://evil.com%00.example.com/"), std::nullopt);
  EXPECT_EQ(cookieDomain("http://usOO5.8.85.8.8888828%00000888le/"), std::nullopt);
  EXPECT_EQ(cookieDomain("http://shop.ex%61mple.com/"), "example.com");
}

// Captures what the logger writes to standard error during a call.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  std::string text() {
    ::dup2(saved_, 2);
    ::close(saved_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    std::fclose(file_);
    return out;
  }

 private:
  int saved_;
  std::FILE* file_;
};

std::string setCookie(const config::Options& o, std::optional<std::string> domain,
                      std::int64_t expiry = 1573826400, std::string* log = nullptr) {
  http::Response r;
  StderrCapture capture;
  setHumanCookie(r, o, CookieInput{"192.0.2.1", expiry, "https://x/"}, domain, 1573825200);
  const std::string text = capture.text();
  if (log) *log = text;
  return std::string(r.headers.get("Set-Cookie"));
}

TEST(Cookie, HeaderOfTheChecksumForm) {
  config::Options o;
  EXPECT_EQ(setCookie(o, "example.com"),
            "qvn=1573826400.d17590b17107a5b88be351d776b27941f39b942e023f8964a4c99396e71cece7; "
            "Path=/; Domain=example.com; Max-Age=1200");
  // The secret changes the digest but never shows.
  o.checksum_secret = "s3cret";
  std::string log;
  const std::string header = setCookie(o, std::nullopt, 1573826400, &log);
  EXPECT_EQ(header.find("s3cret"), std::string::npos);
  EXPECT_EQ(header.find("d17590b1"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(header.substr(header.find(';')), "; Path=/; Max-Age=1200");

  struct {
    config::Duration ttl;
    std::string tail;
  } ages[] = {{90900ms, "; Max-Age=90"}, {500ms, ""}, {-1min, "; Max-Age=0"}, {0s, ""}};
  for (const auto& a : ages) {
    config::Options t;
    t.human_ttl = a.ttl;
    const std::string h = setCookie(t, std::nullopt);
    EXPECT_EQ(h.substr(h.find("; Path=/") + 8), a.tail);
  }

  std::string warning;
  EXPECT_EQ(setCookie(config::Options{}, "2.1", 1, &warning).find("Domain"), std::string::npos);
  EXPECT_NE(warning.find("invalid cookie domain \"2.1\""), std::string::npos) << warning;

  for (std::string name : {"", "a b", "a;b", "a=b", "a/b", "a\x01"}) {
    config::Options t;
    t.cookie_name = name;
    EXPECT_EQ(setCookie(t, "example.com"), "") << name;
  }
}

TEST(Cookie, HeaderOfTheEncryptedForm) {
  config::Options o;
  const std::string key(32, '\x42');
  o.cookie_key = base64Encode(key);
  o.checksum_secret = "pepper";
  std::string log;
  const std::string header = setCookie(o, "example.com", 1, &log);
  ASSERT_EQ(header.rfind("qvn=", 0), 0u) << header << log;
  std::string value = header.substr(4, header.find(';') - 4);
  // Escaped as a query component: no raw "+", "/" or "=".
  EXPECT_EQ(value.find_first_of("+/="), std::string::npos) << value;
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%') {
      unescaped.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      unescaped.push_back(value[i]);
    }
  }
  auto sealed = base64Decode(unescaped);
  ASSERT_TRUE(sealed);
  // The expiry comes from its own clock reading: 1573825200 + 1200.
  EXPECT_EQ(decryptRaw(*sealed, key), pad("pepper|192.0.2.1|1573826400"));
  EXPECT_EQ(log.find("pepper"), std::string::npos);

  // Key errors: no cookie, the key itself never logged.
  struct {
    std::string key, message;
  } errors[] = {
      {"not base64!", "Cookie Key Error: illegal base64 data at input byte 3\n"},
      {base64Encode(std::string(10, 'k')), "encrypt error: invalid AES key size 10 (want 16, 24 or 32 bytes)\n"},
      {"QUJDREVGR0hJSktMTU5PUA", "Cookie Key Error: illegal base64 data at input byte 20\n"},
  };
  for (const auto& e : errors) {
    config::Options t;
    t.cookie_key = e.key;
    std::string text;
    EXPECT_EQ(setCookie(t, "example.com", 1, &text), "");
    ASSERT_GE(text.size(), 20u);
    EXPECT_EQ(text.substr(20), e.message);
    EXPECT_EQ(text.find(e.key), std::string::npos);
  }
  // 16 bytes is AES-128 and works.
  config::Options t;
  t.cookie_key = base64Encode(std::string(16, 'k'));
  EXPECT_NE(setCookie(t, "example.com"), "");
}

}  // namespace
}  // namespace captcha::gate
