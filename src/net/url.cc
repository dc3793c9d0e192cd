#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

namespace captcha::net {

namespace {

// Browsers and HTTP peers send characters that RFC 3986 leaves out (a
// blank, quotes, braces, non-ASCII bytes) in paths and queries; they do not
// change where the host is, so they are percent-encoded before parsing.
// Control characters make the text no URL at all.
std::expected<std::string, std::string> tolerant(std::string_view text) {
  std::size_t start = 0;
  const auto scheme_end = text.find("://");
  if (text.starts_with("//")) {
    start = text.find_first_of("/?#", 2);
  } else if (scheme_end != std::string_view::npos &&
             text.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos) {
    start = text.find_first_of("/?#", scheme_end + 3);
  }
  if (start == std::string_view::npos) start = text.size();
  std::string out(text.substr(0, start));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("invalid control character in URL"));
  }
  for (unsigned char c : text.substr(start)) {
    if (c > 0x7f || std::string_view(" \"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::expected<URLRef, std::string> parseURLRef(std::string_view original) {
  // Most references need no preparation: parse them as they are.
  bool clean = true;
  for (unsigned char c : original) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      clean = false;
      break;
    }
  }
  std::expected<std::string, std::string> prepared;
  if (!clean) {
    prepared = tolerant(original);
    if (!prepared) return std::unexpected(fmt::format("parse \"{}\": {}", original, prepared.error()));
  }
  const std::string_view text = clean ? original : std::string_view(*prepared);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return std::unexpected(fmt::format("parse \"{}\": {}", original, parsed.error().message()));
  }
  const boost::urls::url_view& u = *parsed;
  URLRef ref;
  ref.scheme = u.scheme();
  ref.has_authority = u.has_authority();
  if (ref.has_authority) {
    // The port, when present, must be a decimal number. The authority is
    // read from the text itself: it runs from "//" to the first "/", "?" or
    // "#", and the port follows its last ":" outside an IPv6 literal.
    const std::size_t start = text.find("//") + 2;
    std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    const auto colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      const std::string_view port = authority.substr(colon + 1);
      if (port.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::unexpected(
            fmt::format("parse \"{}\": invalid port \":{}\" after host", original, port));
      }
    }
    if (u.host_type() == boost::urls::host_type::ipv6 ||
        u.host_type() == boost::urls::host_type::ipvfuture) {
      ref.host = u.encoded_host();
    } else {
      ref.host = u.host();  // percent-decoded
    }
    if (u.has_port()) {
      ref.host += ":";
      ref.host += u.port();
    }
  }
  return ref;
}

std::string hostWithoutPort(std::string_view host) {
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.find_first_not_of("0123456789") == std::string_view::npos) host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace captcha::net
