// The human cookie: the client address bound to an expiry, protected by a
// SHA-256 checksum over a secret or by AES-CBC encryption, for the
// registrable domain of the site the visitor came from. The component in
// front of the protected sites reads it, so its format is fixed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/options.h"
#include "http/message.h"

namespace captcha::gate {

/// Lower-case hexadecimal SHA-256 of `text` (64 characters).
std::string checksum(std::string_view text);

/// `data` followed by n bytes of value n, n = 16 - (size mod 16).
std::string pad(std::string_view data);

/// A fresh random 16-byte initialisation vector followed by the AES-CBC
/// encryption of pad(content); the key selects AES-128, -192 or -256 by its
/// length. Errors: a key of another length, a failing random source.
std::expected<std::string, std::string> encrypt(std::string_view content, std::string_view key);

/// Standard Base64 (RFC 4648, "+", "/", "=" padding).
std::string base64Encode(std::string_view data);
/// Strict standard Base64 decoding (padding required; line breaks are
/// skipped). The error names the offset of the first bad byte.
std::expected<std::string, std::string> base64Decode(std::string_view text);

/// The registrable domain of the referer's host (public suffix plus one
/// label, by the Public Suffix List), or nullopt when there is none: the
/// referer does not parse or has no host, the host is a public suffix or a
/// single label, or starts or ends with ".", or holds "..". The host is
/// looked up in lower case.
std::optional<std::string> cookieDomain(std::string_view referer);

/// Whether `domain` may stand in a Domain attribute: labels of letters,
/// digits and "-" (none empty, none over 63 characters, none starting or
/// ending with "-"), at least one letter, at most 255 characters; or an
/// IPv4 address.
bool validCookieDomain(std::string_view domain);

/// The cookie value before escaping: "<expiry>.<checksum>" without
/// `cookie-key`, else Base64 of encrypt(...). `expiry` is the checksum
/// form's expiry; the encrypted form reads the clock itself (`now_unix`).
struct CookieInput {
  std::string client;     // the client address text
  std::int64_t expiry;    // Unix seconds (clock reading 1)
  std::string referer;
};

/// Adds the Set-Cookie header of the human cookie to `response`, or nothing
/// when the cookie cannot be built (a bad `cookie-key`: "Cookie Key Error: "
/// or "encrypt error: " is logged) or `cookie-name` is not a valid token.
/// `domain` comes from cookieDomain(); `now_unix` is the clock reading for
/// the encrypted form's expiry. Secrets are never logged.
void setHumanCookie(http::Response& response, const config::Options& options,
                    const CookieInput& input, const std::optional<std::string>& domain,
                    std::int64_t now_unix);

/// Logs the start-up warning when the cookie uses no secret at all.
void warnAboutCookieSecrets(const config::Options& options);

}  // namespace captcha::gate
