// libFuzzer target for request bodies: media types, URL-encoded and
// multipart form bodies on arbitrary input, and multipart bodies written
// from known fields that must read back to exactly those fields.
//
// Input layout: CONTENT-TYPE "\0" BODY for the raw checks; for the round
// trip, the NUL-separated pieces are taken as name/value pairs.
#include <string>

#include "fuzz_util.h"
#include "http/form.h"

namespace {

using captcha::net::Values;

// A multipart body with a boundary that occurs in no value; fields at odd
// positions are sent as files when `files` is set. Returns the body, the
// boundary and the fields that are not files.
struct Written {
  std::string body, boundary;
  Values fields;
};

Written writeMultipart(const Values& pairs, bool files, bool preamble) {
  Written w;
  for (unsigned k = 0;; ++k) {
    w.boundary = "b" + std::to_string(k);
    bool clash = false;
    for (const auto& [n, v] : pairs) clash = clash || v.find("--" + w.boundary) != std::string::npos;
    if (!clash) break;
  }
  if (preamble) w.body += "preamble\r\n";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    std::string quoted;
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    const bool file = files && i % 2 == 1;
    w.body += "--" + w.boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted + "\"";
    if (file) w.body += "; filename=\"f.txt\"\r\nContent-Type: text/plain";
    w.body += "\r\n\r\n" + value + "\r\n";
    if (!file) w.fields.emplace_back(name, value);
  }
  w.body += "--" + w.boundary + "--\r\n";
  return w;
}

void checkMediaType(std::string_view value) {
  const auto mt = captcha::http::parseMediaType(value);
  if (!mt) return;
  for (char c : mt->type) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  FUZZ_CHECK(mt->type.find('/') != std::string::npos);
  for (const auto& [name, v] : mt->params) {
    FUZZ_CHECK(!name.empty());
    for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = captcha::fuzz::text(data, size);
  const auto nul = in.find('\0');
  const std::string_view type = in.substr(0, nul);
  const std::string_view body = nul == std::string_view::npos ? "" : in.substr(nul + 1);

  checkMediaType(type);
  (void)captcha::http::parseMultipart(body, type);
  captcha::http::Request request;
  request.method = "POST";
  request.headers.add("Content-Type", type);
  request.body = body;
  const Values form = captcha::http::parseFormBody(request);
  if (const auto mt = captcha::http::parseMediaType(type);
      mt && mt->type == "application/x-www-form-urlencoded") {
    FUZZ_CHECK(form == captcha::net::parseQuery(body));
  }
  captcha::http::Response response;
  captcha::http::Exchange exchange(request, response);
  if (!form.empty()) FUZZ_CHECK(exchange.postForm(form.front().first) == form.front().second);

  // Round trip. Names with a line break cannot stand in a header line.
  const auto parts = captcha::fuzz::splitNul(in);
  Values pairs;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].find_first_of("\r\n") != std::string_view::npos) continue;
    pairs.emplace_back(parts[i], parts[i + 1]);
  }
  const unsigned char style = size > 0 ? data[0] : 0;
  const Written w = writeMultipart(pairs, style & 1, style & 2);
  const auto got = captcha::http::parseMultipart(w.body, w.boundary);
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(*got == w.fields);
  request.headers.set("Content-Type", "multipart/form-data; boundary=" + w.boundary);
  request.body = w.body;
  FUZZ_CHECK(captcha::http::parseFormBody(request) == w.fields);
  return 0;
}
