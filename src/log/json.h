// JSON string literals for what the service writes as JSON: the event
// payloads and the JSON answers.
#pragma once

#include <string>
#include <string_view>

namespace captcha::log {

/// Appends `text` as a JSON string in double quotes, byte by byte: `"` and
/// `\` are backslash-escaped; newline, carriage return and tab become \n, \r
/// and \t; every other byte below 0x20 and the characters <, > and & become
/// \u00XX (lower-case hex); U+2028 and U+2029 become \u2028 and \u2029; each
/// byte that is not part of a valid UTF-8 sequence becomes \ufffd. Everything
/// else (/, 0x7F, valid non-ASCII characters) is copied unchanged.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace captcha::log
