// Routing, redirects, the 404 answer, the access log and the connection
// handling of the real binary.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "e2e/harness.h"

namespace captcha::e2e {
namespace {

// One service per suite serves a temporary directory that holds assets/a.txt, under the URL prefix
// "gate".
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new TempDir();
    site_->write("assets/a.txt", "hello");
    service_ = new Service({"-base-dir", site_->path().string(), "-url-prefix", "gate"});
  }
  // The service is deleted before the directory it serves from.
  static void TearDownTestSuite() {
    delete service_;
    delete site_;
  }
  int port() { return service_->port(); }
  static TempDir* site_;
  static Service* service_;
};
TempDir* Routes::site_;
Service* Routes::service_;

TEST_F(Routes, PrefixRoutesAndTrailingSlashRedirects) {
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/gate/ok", {}, 404, ""},
      {"POST", "/gate/ok", {}, 200, ""},
      {"GET", "/gate", {}, 301, "/gate/"},
      {"GET", "/gate?r=1", {}, 301, "/gate/?r=1"},
      {"POST", "/gate/ok/", {}, 307, "/gate/ok"},
      {"GET", "/gate", {"X-Forwarded-Prefix: /outer/"}, 301, "/outer/gate/"},
      {"GET", "/gate", {"X-Forwarded-Prefix: //evil.example"}, 301, "/evilexample/gate/"},
      {"HEAD", "/gate/", {}, 404, ""},
      {"GET", "/gate/assets", {}, 301, "/gate/assets/"},
      {"GET", "/", {}, 404, ""},
  };
  // Per the cases, GET on /gate/ok gets 404 because /ok answers only POST. A POST with an extra
  // slash gets a 307, which keeps the method, while a GET missing its slash gets a 301.
  // X-Forwarded-Prefix is put in front of the path, and "//evil.example" is expected to come out
  // as "/evilexample", never a Location that begins with "//".
  for (const auto& c : cases) {
    Response r = request(port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.method << " " << c.target;
  }
}

TEST_F(Routes, NotFoundPassesTheChainAndIsLogged) {
  Response r = request(port(), "GET", "/nothing/here?q=%41");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  // The access log on stdout pads the method to a fixed width and quotes the raw target, with the
  // query still encoded.
  EXPECT_TRUE(service_->process().waitForOut("GET     \"/nothing/here?q=%41\""))
      << service_->process().out();
  const std::string line_404 = service_->process().out();
  EXPECT_NE(line_404.find("| 404 |"), std::string::npos);
  EXPECT_NE(line_404.find("127.0.0.1"), std::string::npos);

  // Redirects are answered before the chain: no access-log line.
  request(port(), "GET", "/gate?unlogged=1");
  request(port(), "GET", "/marker-after-redirect");
  // The marker is logged after the redirect, so once it shows up, any line for the redirect would
  // already be there too.
  ASSERT_TRUE(service_->process().waitForOut("/marker-after-redirect"));
  EXPECT_EQ(service_->process().out().find("unlogged"), std::string::npos);
}

TEST_F(Routes, KeepAliveAndPipelining) {
  const std::string raw =
      "GET /gate/assets/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /gate/assets/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Three pipelined requests share one connection. The last one asks for a close, so exchangeRaw
  // returns after all three replies. Each parseResponse call takes one reply from the front of
  // rest.
  std::string rest = exchangeRaw(port(), raw);
  std::vector<int> statuses;
  while (auto r = parseResponse(rest, false, &rest)) {
    statuses.push_back(r->status);
    if (r->status == 200) EXPECT_EQ(r->body, "hello");
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 404}));
}

TEST_F(Routes, MalformedAndOversizedRequests) {
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /gate/ HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /gate/ok HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"POST /gate/ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"GET /gate/ HTTP/1.1\r\nHost: x\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
  };
  // A declared body of 2000000 bytes gets 413 without the body ever being sent. A 2 MiB (2 << 20)
  // header value gets 431.
  for (const auto& c : cases) {
    auto r = parseResponse(exchangeRaw(port(), c.raw));
    ASSERT_TRUE(r.has_value()) << c.raw.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 60);
  }
  // The service keeps serving.
  EXPECT_EQ(request(port(), "GET", "/gate/assets/a.txt").body, "hello");
}

}  // namespace
}  // namespace captcha::e2e
