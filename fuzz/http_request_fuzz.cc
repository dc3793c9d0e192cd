// libFuzzer target for the HTTP request head and body as the server reads
// them: Beast's request parser (the engine under the server's own parser)
// with header and body limits, fed all at once and in small pieces, must
// reach the same result; a parsed request then goes through the target
// split, query decoding and form parsing that handlers use.
//
// Input: one byte choosing the piece size (1-16), then the raw request.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

#include "fuzz_util.h"
#include "http/form.h"
#include "http/message.h"
#include "net/escape.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Small limits so that inputs of a few KB reach them.
constexpr std::uint32_t kHeaderLimit = 2048;
constexpr std::uint64_t kBodyLimit = 2048;

struct Result {
  bool ok = false;
  bool header_limit = false;  // failed with error::header_limit
  std::string method, target, body;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool keep_alive = false;

  bool operator==(const Result&) const = default;
};

Result parse(std::string_view in, std::size_t piece) {
  http::request_parser<http::string_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(kBodyLimit);
  p.eager(true);
  std::string buffered;
  std::size_t fed = 0;
  beast::error_code ec;
  while (!p.is_done()) {
    if (!buffered.empty()) {
      const std::size_t used = p.put(boost::asio::buffer(buffered), ec);
      buffered.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        break;
      } else if (used > 0) {
        continue;
      }
    }
    if (fed == in.size()) {
      p.put_eof(ec);
      break;
    }
    const std::size_t n = std::min(piece, in.size() - fed);
    buffered.append(in.substr(fed, n));
    fed += n;
  }
  Result r;
  if (ec || !p.is_done()) {
    r.header_limit = ec == http::error::header_limit;
    return r;
  }
  const auto& m = p.get();
  r.ok = true;
  r.method = m.method_string();
  r.target = m.target();
  r.version = m.version();
  for (const auto& f : m) r.fields.emplace_back(f.name_string(), f.value());
  r.body = m.body();
  r.keep_alive = m.keep_alive();
  FUZZ_CHECK(r.body.size() <= kBodyLimit);
  return r;
}

// What a handler sees of a parsed request.
void handle(const Result& r) {
  captcha::http::Request request;
  request.method = r.method;
  request.target = r.target;
  request.version = static_cast<int>(r.version);
  for (const auto& [name, value] : r.fields) request.headers.add(name, value);
  request.body = r.body;
  request.remote_addr = "192.0.2.1:4711";

  std::string_view target = request.target;
  if (const auto scheme = target.find("://");
      !target.starts_with('/') && scheme != std::string_view::npos) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const auto q = target.find('?');
  request.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (auto path = captcha::net::pathUnescape(target.substr(0, q))) request.path = std::move(*path);

  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    FUZZ_CHECK(request.headers.name(i) == r.fields[i].first);
    FUZZ_CHECK(request.headers.value(i) == r.fields[i].second);
  }
  captcha::http::Response response;
  captcha::http::Exchange exchange(request, response);
  const auto query = captcha::net::parseQuery(request.raw_query);
  if (!query.empty()) FUZZ_CHECK(exchange.query(query.front().first) == query.front().second);
  (void)exchange.postForm("g-captcha-response");
  (void)exchange.postForm("referer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view in = captcha::fuzz::text(data + 1, size - 1);
  const Result whole = parse(in, in.size() + 1);
  const Result pieces = parse(in, piece);
  // Beast applies the header limit to the request line and to the fields
  // separately while both are in one buffer, but to everything received so
  // far while the head arrives in pieces, so a head over the limit may pass
  // whole and fail in pieces (or fail on another fault first). Otherwise the
  // outcome is the same.
  const std::size_t head = in.find("\r\n\r\n");
  const bool over_limit = head == std::string_view::npos || head + 4 > kHeaderLimit;
  if (!(over_limit && (whole.header_limit || pieces.header_limit))) FUZZ_CHECK(whole == pieces);
  if (whole.ok) handle(whole);
  return 0;
}
