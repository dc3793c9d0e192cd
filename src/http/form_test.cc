/*
 * Tests form parsing through a bare Request, with no server involved: URL-encoded and multipart
 * bodies, method and type gating, and media-type parameters.
 */
#include "http/form.h"

#include <gtest/gtest.h>

namespace captcha::http {
namespace {

// An empty content_type leaves the header out, to test the missing-header case.
net::Values post(std::string content_type, std::string body, std::string method = "POST") {
  Request r;
  r.method = method;
  if (!content_type.empty()) r.headers.add("Content-Type", content_type);
  r.body = std::move(body);
  return parseFormBody(r);
}

TEST(Form, UrlEncodedBodies) {
  auto v = post("application/x-www-form-urlencoded",
                "g-captcha-response=a+b%2Bc&referer=https%3A%2F%2Fx.example%2F;z=1&bad=%zz&&k");
  // The expectation requires ';' to separate pairs as '&' does, the invalid escape pair to be
  // dropped, the empty pair to be skipped and a bare key to give "".
  EXPECT_EQ(v, (net::Values{{"g-captcha-response", "a b+c"},
                            {"referer", "https://x.example/"},
                            {"z", "1"},
                            {"k", ""}}));
  EXPECT_TRUE(post("application/x-www-form-urlencoded", "a=1", "GET").empty());
  EXPECT_TRUE(post("", "a=1").empty());
  EXPECT_TRUE(post("text/plain", "a=1").empty());
}

TEST(Form, MultipartBodies) {
  const std::string body =
      "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"referer\"\r\n\r\nhttps://a/\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nFILE\r\n"
      "--B\r\ncontent-disposition: form-data; name=\"g-captcha-response\"\r\n\r\nline1\r\nline2\r\n"
      "--B--\r\n";
  auto v = post("multipart/form-data; boundary=\"B\"", body);
  // The part with a filename is skipped, the lower-case header still counts, and the inner CRLF
  // survives.
  EXPECT_EQ(v, (net::Values{{"referer", "https://a/"}, {"g-captcha-response", "line1\r\nline2"}}));
  // Unterminated or without a boundary: no values.
  EXPECT_TRUE(post("multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx").empty());
  EXPECT_TRUE(post("multipart/form-data", body).empty());
}

TEST(Form, MediaTypes) {
  auto m = parseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; x=y");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, "multipart/form-data");
  // The escaped quote inside the quoted value is unescaped.
  EXPECT_EQ(m->params["boundary"], "a b\"c");
  EXPECT_EQ(m->params["x"], "y");
  EXPECT_FALSE(parseMediaType("text").has_value());
  EXPECT_FALSE(parseMediaType("text/plain; a").has_value());
}

}  // namespace
}  // namespace captcha::http
