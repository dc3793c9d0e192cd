#include "gate/client_ip.h"

#include "log/log.h"

namespace captcha::gate {

std::string_view remoteHost(std::string_view remote_addr) {
  const auto colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos) return remote_addr;
  std::string_view host = remote_addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

namespace {

std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

net::Address determineIP(const http::Exchange& exchange, const config::Options& options) {
  const net::Address remote =
      net::Address::Parse(remoteHost(exchange.request.remote_addr)).value_or(net::Address{});
  std::string_view header;
  if (!options.ip_header.empty()) header = exchange.request.headers.get(options.ip_header);
  log::Trace("source: {}\n", remote.String());

  const AsnFilter* filter = nullptr;
  if (const auto* held = exchange.getAs<std::shared_ptr<const AsnFilter>>(kAsnContextKey)) {
    filter = held->get();
  }
  for (;;) {
    const auto comma = header.find(',');
    const std::string_view piece = trimSpace(header.substr(0, comma));
    if (auto candidate = net::Address::Parse(piece)) {
      if (filter == nullptr || !filter->passOver(*candidate)) return *candidate;
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return remote;
}

}  // namespace captcha::gate
