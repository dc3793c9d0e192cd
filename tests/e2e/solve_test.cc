// The solve path end to end: the real binary, a loopback verification stub.
#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "e2e/harness.h"
#include "e2e/stub_server.h"

namespace captcha::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kForm = "application/x-www-form-urlencoded";

// Only '+', '/' and '=' in the answer are percent-encoded; other characters and the whole referer
// go into the body as given. The default answer becomes tok%2Ben%2F%3D, the form the stub later
// expects to be forwarded.
Response solve(int port, const std::string& referer = "https://shop.example.com/cart",
               const std::string& answer = "tok+en/=", std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: " + kForm);
  std::string body = "g-captcha-response=";
  for (char c : answer) body += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  body += "&referer=" + referer;
  return request(port, "POST", "/ok", headers, body);
}

// The cases expect only a JSON boolean true to count as success, whatever the HTTP status; a
// non-JSON body is a JSON error, trailing bytes after a valid object are accepted, and a
// connection closed without answer is an API error.
TEST(Solve, AnswersOfTheVerificationService) {
  struct Case {
    std::string name;
    StubAnswer answer;
    std::string body;  // "" for success
  } cases[] = {
      {"html 500", StubAnswer::text(500, "text/html", "<html>oops</html>"),
       R"({"message":"json error","status":"error"})"},
      {"success with 500", StubAnswer::json(500, R"({"success":true})"), ""},
      {"string true", StubAnswer::json(200, R"({"success":"true"})"),
       R"({"message":"recaptcha no success","status":"error"})"},
      {"number 1", StubAnswer::json(200, R"({"success":1})"),
       R"({"message":"recaptcha no success","status":"error"})"},
      {"null", StubAnswer::json(200, "null"), R"({"message":"recaptcha no success","status":"error"})"},
      {"empty object", StubAnswer::json(200, "{}"),
       R"({"message":"recaptcha no success","status":"error"})"},
      {"trailing garbage", StubAnswer::json(200, R"({"success":true,"score":0.9} <garbage>)"), ""},
      {"closed without answer", StubAnswer{StubAnswer::kClose, ""},
       R"({"message":"recaptcha api error","status":"error"})"},
  };
  // The starting handler is replaced for each case; the lambda holds c by reference, which stays
  // valid because each request finishes inside its own iteration.
  StubServer stub([](const StubRequest&) { return StubAnswer::json(200, "{}"); });
  // The '&' in the secret checks that it is form-encoded as %26 when forwarded.
  Service service({"-recaptcha-secret", "s3cr&t"},
                  {"RECAPTCHA_VERIFY_URL=" + stub.url("/recaptcha/api/siteverify")});
  for (const auto& c : cases) {
    stub.setHandler([&](const StubRequest&) { return c.answer; });
    Response r = solve(service.port());
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.name;
    if (c.body.empty()) {
      // A success body carries an expiry timestamp; TZ is not fixed here, so either Z or an offset
      // is accepted.
      EXPECT_TRUE(std::regex_match(r.body, std::regex(R"re(\{"expires":"[0-9T:.-]+(Z|[+-][0-9:]+)","status":"ok"\})re")))
          << c.name << ": " << r.body;
      EXPECT_NE(r.header("Set-Cookie"), "") << c.name;
    } else {
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(r.header("Set-Cookie"), "") << c.name;
    }
  }
  // The verification request: the answer and the secret, form-encoded, in that order.
  auto requests = stub.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/recaptcha/api/siteverify");
  // Only the first recorded request is checked; each case sends the same answer and secret.
  EXPECT_EQ(requests[0].body, "response=tok%2Ben%2F%3D&secret=s3cr%26t");
  // The secret never appears in any output.
  EXPECT_EQ(service.process().err().find("s3cr&t"), std::string::npos);
  EXPECT_EQ(service.process().out().find("s3cr&t"), std::string::npos);
}

// TZ=UTC makes the expiry end in Z. With X-Forwarded-For as the IP header, the expected client
// address is its first entry, 203.0.113.9.
TEST(Solve, TheChecksumCookie) {
  StubServer stub([](const StubRequest&) { return StubAnswer::json(200, R"({"success":true})"); });
  Service service({"-ip-header", "X-Forwarded-For", "-checksum-secret", "pepper"},
                  {"RECAPTCHA_VERIFY_URL=" + stub.url("/v"), "TZ=UTC"});
  const auto before = std::time(nullptr);
  Response r = solve(service.port(), "https://Shop.Example.co.uk:8443/x", "t",
                     {"X-Forwarded-For: 203.0.113.9, 10.0.0.1"});
  const auto after = std::time(nullptr);
  ASSERT_EQ(r.status, 200);
  std::smatch m;
  const std::string cookie = r.header("Set-Cookie");
  // The cookie domain is expected as example.co.uk from Shop.Example.co.uk:8443, lowercased and
  // without port or subdomain.
  ASSERT_TRUE(std::regex_match(cookie, m, std::regex(R"(qvn=([0-9]+)\.([0-9a-f]{64}); Path=/; Domain=example\.co\.uk; Max-Age=1200)")))
      << cookie;
  // The expiry is Unix seconds; bracketing it with the clock read before and after the request
  // allows for the request's own duration.
  const long expiry = std::stol(m[1]);
  EXPECT_GE(expiry, before + 1200);
  EXPECT_LE(expiry, after + 1200);
  // The digest is SHA-256 of "pepper|203.0.113.9|<expiry>".
  const std::string content = "pepper|203.0.113.9|" + std::to_string(expiry);
  // EVP_Digest writes the 32-byte SHA-256 into digest; two lowercase hex digits per byte give the
  // 64 characters the cookie carries.
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(content.data(), content.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(m[2].str(), hex);
  EXPECT_TRUE(std::regex_search(r.body, std::regex(R"("expires":"[0-9-]+T[0-9:.]+Z")"))) << r.body;
}

// Two transport failures: a port whose stub has been destroyed, so connecting is refused, and a
// stub that holds the connection open without answering.
TEST(Solve, UnreachableAndSilentServicesAreTransportFailures) {
  // Nothing listens on the stub's port once it is gone.
  int dead_port;
  {
    StubServer gone([](const StubRequest&) { return StubAnswer::json(200, "{}"); });
    dead_port = gone.port();
  }
  StubServer silent([](const StubRequest&) { return StubAnswer{StubAnswer::kHang, ""}; });
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(dead_port) + "/v", silent.url("/v")}) {
    Service service({}, {"RECAPTCHA_VERIFY_URL=" + url});
    const auto start = std::chrono::steady_clock::now();
    // Wait longer than the service's own 10 s bound on the verification.
    const std::string body = "g-captcha-response=t&referer=https://a.example/";
    // The client waits up to 20 s, so an answer within 15 s can only come from the service giving
    // up on the verification itself.
    auto parsed = parseResponse(exchangeRaw(
        service.port(),
        "POST /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + kForm +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "127.0.0.1", 20s));
    // A failed parse becomes an empty Response, so it shows up as a body mismatch rather than an
    // exception.
    const Response r = parsed.value_or(Response{});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.body, R"({"message":"recaptcha api error","status":"error"})") << url;
    EXPECT_LT(took, 15s) << url;
    EXPECT_TRUE(service.process().waitForErr("siteverify error: ")) << service.process().err();
  }
}

// The stub answers every other path, /final included, with success; a 302 may turn the POST into
// another method, which the stub ignores.
TEST(Solve, RedirectsAreFollowed) {
  StubServer stub([](const StubRequest& req) {
    if (req.target == "/moved") return StubAnswer::redirect(307, "/final");
    if (req.target == "/found") return StubAnswer::redirect(302, "/final");
    return StubAnswer::json(200, R"({"success":true})");
  });
  // Each redirect path needs its own service, since the verification URL comes from the
  // environment at startup.
  for (const std::string path : {"/moved", "/found"}) {
    Service service({}, {"RECAPTCHA_VERIFY_URL=" + stub.url(path)});
    Response r = solve(service.port());
    EXPECT_NE(r.body.find("\"status\":\"ok\""), std::string::npos) << path << " " << r.body;
  }
}

// The multipart body's answer "abc" is expected to win over the one in the query string, and
// without a -recaptcha-secret an empty secret is forwarded and a warning logged.
TEST(Solve, MultipartFormsAndTheWarningWithoutSecrets) {
  StubServer stub([](const StubRequest&) { return StubAnswer::json(200, R"({"success":true})"); });
  Service service({}, {"RECAPTCHA_VERIFY_URL=" + stub.url("/v")});
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"g-captcha-response\"\r\n\r\nabc\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"referer\"\r\n\r\nhttps://example.com/\r\n--B--\r\n";
  Response r = request(service.port(), "POST", "/ok?g-captcha-response=fromquery",
                       {"Content-Type: multipart/form-data; boundary=B"}, body);
  EXPECT_NE(r.header("Set-Cookie").find("Domain=example.com"), std::string::npos) << r.header("Set-Cookie");
  EXPECT_EQ(stub.requests().back().body, "response=abc&secret=");
  EXPECT_NE(service.process().err().find("uses no secret and can be forged"), std::string::npos);
}

}  // namespace
}  // namespace captcha::e2e
