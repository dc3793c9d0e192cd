// Static files under the prefix's /assets route.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace captcha::e2e {
namespace {

class Static : public ::testing::Test {
 protected:
  // digits.txt holds ten known bytes for the range cases; x.png starts with the PNG signature,
  // noext has no extension and an HTML body, and docs has an index.html. The two files outside
  // assets contain "SECRET", so any leak shows up in a body.
  static void SetUpTestSuite() {
    site_ = new TempDir();
    site_->write("assets/digits.txt", "0123456789");
    site_->write("assets/logos/x.png", "\x89PNG\r\n\x1a\nrest");
    site_->write("assets/docs/index.html", "<p>index</p>");
    site_->write("assets/noext", "<html><body>sniffed</body></html>");
    site_->write("templates/layout.html", "SECRET LAYOUT");
    site_->write("secret.txt", "SECRET");
    // A fixed modification time: 2020-01-01T00:00:00Z.
    const std::string digits = (site_->path() / "assets/digits.txt").string();
    // Access and modification times are both set; Last-Modified and every conditional case compare
    // against this time.
    utimbuf t{1577836800, 1577836800};
    ::utime(digits.c_str(), &t);
    service_ = new Service({"-base-dir", site_->path().string(), "-url-prefix", "/gate/"});
  }
  static void TearDownTestSuite() {
    delete service_;
    delete site_;
  }
  // Non-static, but it only uses the suite's shared service.
  Response get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return request(service_->port(), "GET", target, headers);
  }
  static TempDir* site_;
  static Service* service_;
};
TempDir* Static::site_;
Service* Static::service_;

TEST_F(Static, FilesDirectoriesAndNoListings) {
  Response r = get("/gate/assets/digits.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  // .txt and .png get their type from the extension; noext is expected to get HTML from its
  // content.
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Last-Modified"), "Wed, 01 Jan 2020 00:00:00 GMT");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");

  EXPECT_EQ(get("/gate/assets/logos/x.png").header("Content-Type"), "image/png");
  EXPECT_EQ(get("/gate/assets/noext").header("Content-Type"), "text/html; charset=utf-8");

  // The cases expect no directory listing, even with a trailing slash; a directory without one
  // redirects to it and keeps the query, docs/ serves its index.html, the index file itself
  // redirects to "./", and a file with a trailing slash redirects back to the file.
  struct Case {
    std::string target;
    int status;
    std::string location;
    std::string body;
  } cases[] = {
      {"/gate/assets/", 404, "", ""},
      {"/gate/assets/logos/", 404, "", ""},
      {"/gate/assets/logos", 301, "logos/", ""},
      {"/gate/assets/logos?v=1", 301, "logos/?v=1", ""},
      {"/gate/assets/missing.png", 404, "", ""},
      {"/gate/assets/docs/", 200, "", "<p>index</p>"},
      {"/gate/assets/docs/index.html", 301, "./", ""},
      {"/gate/assets/digits.txt/", 301, "../digits.txt", ""},
  };
  for (const auto& c : cases) {
    Response x = get(c.target);
    EXPECT_EQ(x.status, c.status) << c.target;
    EXPECT_EQ(x.header("Location"), c.location) << c.target;
    EXPECT_EQ(x.body, c.body) << c.target;
  }
}

// Plain, percent-encoded and backslash-encoded "..", a NUL byte and a doubled slash must all fail
// without any "SECRET" in the body.
TEST_F(Static, TraversalNeverLeavesTheAssetsDirectory) {
  for (std::string target :
       {"/gate/assets/../templates/layout.html", "/gate/assets/%2e%2e/templates/layout.html",
        "/gate/assets/..%2ftemplates%2flayout.html", "/gate/assets/%2E%2E/%2E%2E/secret.txt",
        "/gate/assets/../../secret.txt", "/gate/assets/..%5c..%5csecret.txt",
        "/gate/assets/%00", "/gate/assets//../secret.txt"}) {
    Response r = get(target);
    EXPECT_NE(r.status, 200) << target;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target;
  }
}

// With ten bytes, "-3" means the last three (7-9) and "8-" runs to the end (8-9); a start past the
// end is 416. An If-Range date equal to the modification time keeps the range, while an older one
// gives the whole file. The same time in If-Modified-Since gives 304, and an earlier
// If-Unmodified-Since gives 412.
TEST_F(Static, RangesAndConditionals) {
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {{"Range: bytes=2-4"}, 206, "234", "bytes 2-4/10"},
      {{"Range: bytes=-3"}, 206, "789", "bytes 7-9/10"},
      {{"Range: bytes=8-"}, 206, "89", "bytes 8-9/10"},
      {{"Range: bytes=20-"}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {{"Range: bytes=x"}, 416, "invalid range\n", ""},
      {{"Range: bytes=0-4", "If-Range: Wed, 01 Jan 2020 00:00:00 GMT"}, 206, "01234", "bytes 0-4/10"},
      {{"Range: bytes=0-4", "If-Range: Tue, 31 Dec 2019 00:00:00 GMT"}, 200, "0123456789", ""},
      {{"If-Modified-Since: Wed, 01 Jan 2020 00:00:00 GMT"}, 304, "", ""},
      {{"If-Modified-Since: Tue, 31 Dec 2019 00:00:00 GMT"}, 200, "0123456789", ""},
      {{"If-Unmodified-Since: Tue, 31 Dec 2019 00:00:00 GMT"}, 412, "", ""},
      {{"If-Unmodified-Since: Thu, 02 Jan 2020 00:00:00 GMT"}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Response r = get("/gate/assets/digits.txt", c.headers);
    // Each case is named in failures by its first header.
    EXPECT_EQ(r.status, c.status) << c.headers[0];
    EXPECT_EQ(r.body, c.body) << c.headers[0];
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.headers[0];
  }

  // Several ranges come as multipart/byteranges.
  Response r = get("/gate/assets/digits.txt", {"Range: bytes=0-1,5-6"});
  EXPECT_EQ(r.status, 206);
  const std::string type = r.header("Content-Type");
  // rfind with position 0 is a starts-with check; the boundary is everything after the first '='.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part carries its own Content-Range and Content-Type, and the closing delimiter ends with
  // "--".
  EXPECT_EQ(r.body, "--" + boundary +
                        "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                        "\r\n--" + boundary +
                        "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
                        "\r\n--" + boundary + "--\r\n");
}

TEST_F(Static, HeadHasTheLengthButNoBody) {
  // The raw exchange keeps the bytes after the head, which a parsed body could hide.
  std::string raw = exchangeRaw(service_->port(),
                                "HEAD /gate/assets/digits.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = parseResponse(raw, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "10");
  // Content-Length says 10, yet nothing may follow the blank line.
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

// The rewrite changes both content and length; the second request must see the new file.
TEST_F(Static, AChangedFileIsNeverServedStale) {
  site_->write("assets/changing.txt", "first");
  EXPECT_EQ(get("/gate/assets/changing.txt").body, "first");
  site_->write("assets/changing.txt", "second version");
  EXPECT_EQ(get("/gate/assets/changing.txt").body, "second version");
}

}  // namespace
}  // namespace captcha::e2e
