// Strict decimal integers, as ASN numbers are written.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace captcha::asndb {

/// Parses a signed decimal integer of 64 bits: an optional "+" or "-", then
/// one or more digits 0-9, nothing else (no spaces, no "_"). On failure the
/// error reads `strconv.ParseInt: parsing "<text>": invalid syntax` or
/// `... value out of range`, the text quoted with backslash escapes (the
/// reason texts operators already know from the service's logs).
std::expected<std::int64_t, std::string> parseInt64(std::string_view text);

/// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r
/// \t \v, other control bytes and bytes that are not UTF-8 as \xNN.
std::string quote(std::string_view text);

}  // namespace captcha::asndb
