// libFuzzer target for the client address resolution: determineIP over an
// arbitrary peer address and arbitrary X-Forwarded-For fields, with and
// without an ASN filter, checked against a plain reading of its rule.
//
// Input layout: FLAGS-BYTE PEER "\0" FIELD "\0" FIELD ...
#include <string>

#include "fuzz_util.h"
#include "gate/client_ip.h"

namespace {

using captcha::net::Address;

// Passes over every address whose last byte is odd.
class OddFilter final : public captcha::gate::AsnFilter {
 public:
  bool passOver(const Address& a) const override { return a.bytes()[15] % 2 == 1; }
};

bool isSpace(char c) { return std::string_view(" \t\n\r\v\f").find(c) != std::string_view::npos; }

// The rule: the first comma-separated piece of the first field that is an
// address (surrounding white space aside) and not passed over; else the peer.
Address expected(std::string_view peer, std::string_view field, bool filtered) {
  std::string_view host = peer;
  if (const auto colon = peer.rfind(':'); colon != std::string_view::npos) {
    host = peer.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= field.size(); ++i) {
    if (i < field.size() && field[i] != ',') continue;
    std::string_view piece = field.substr(start, i - start);
    start = i + 1;
    while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
    if (const auto a = Address::Parse(piece); a && !(filtered && a->bytes()[15] % 2 == 1)) {
      return *a;
    }
  }
  return Address::Parse(host).value_or(Address());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned char flags = data[0];
  const auto parts = captcha::fuzz::splitNul(captcha::fuzz::text(data + 1, size - 1));

  captcha::http::Request request;
  captcha::http::Response response;
  request.remote_addr = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) request.headers.add("X-Forwarded-For", parts[i]);
  captcha::http::Exchange exchange(request, response);
  const bool filtered = flags & 1;
  if (filtered) {
    exchange.set(captcha::gate::kAsnContextKey,
                 std::shared_ptr<const captcha::gate::AsnFilter>(std::make_shared<OddFilter>()));
  }
  captcha::config::Options options;
  options.ip_header = flags & 2 ? "x-forwarded-for" : "";

  const std::string_view host = captcha::gate::remoteHost(request.remote_addr);
  FUZZ_CHECK(host.data() >= request.remote_addr.data() &&
             host.data() + host.size() <= request.remote_addr.data() + request.remote_addr.size());

  const Address got = captcha::gate::determineIP(exchange, options);
  const std::string_view field = options.ip_header.empty() || parts.size() < 2 ? "" : parts[1];
  FUZZ_CHECK(got == expected(parts[0], field, filtered));
  return 0;
}
