// Which address the service treats as the visitor's for one request.
#pragma once

#include <memory>
#include <string_view>

#include "config/options.h"
#include "http/message.h"
#include "net/address.h"

namespace captcha::gate {

/// The per-request filter of header candidates: present exactly when the
/// ASN middleware stored one in the request context under "asndb".
class AsnFilter {
 public:
  virtual ~AsnFilter() = default;
  /// True when `candidate` belongs to an ignored autonomous system and must
  /// be passed over. May write a trace line of its own.
  virtual bool passOver(const net::Address& candidate) const = 0;
};

/// The request-context key of the filter (a std::shared_ptr<const AsnFilter>).
inline constexpr std::string_view kAsnContextKey = "asndb";

/// The host part of a remote address "ip:port" or "[v6]:port": the text
/// before the last ":", without the brackets; the whole text without ":".
std::string_view remoteHost(std::string_view remote_addr);

/// The client address: the first piece of the `ip-header` header (its first
/// line; pieces split at ",", trimmed) that parses as an address and that
/// the request's ASN filter does not pass over; else the address of the
/// connection's peer, which may be empty. With `trace` logs "source: " and
/// the peer's address.
net::Address determineIP(const http::Exchange& exchange, const config::Options& options);

}  // namespace captcha::gate
