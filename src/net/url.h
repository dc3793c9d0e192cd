// URL references as browsers send them in "r" and "referer".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace captcha::net {

struct URLRef {
  std::string scheme;  // "" for a relative reference
  bool has_authority = false;
  std::string host;  // host and port as written ("Shop.example.com:8443", "[2001:db8::1]:80"), percent-decoded
};

/// Parses an absolute URL or a relative reference (RFC 3986). A port must be
/// decimal digits. On failure the error reads `parse "<text>": <reason>`.
std::expected<URLRef, std::string> parseURLRef(std::string_view text);

/// The host without its port: the text after the last ":" is removed only
/// when it is digits (or empty), and the brackets of an IPv6 literal are
/// removed. Letter case is kept.
std::string hostWithoutPort(std::string_view host);

}  // namespace captcha::net
