// CaptchaLog, the event published for every page view and every solve, and
// its exact encoding on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace captcha::events {

/// One event. The fields are in wire order.
struct CaptchaLog {
  /// The client address text; "<nil>" when none was resolved.
  std::string IP;
  /// Solve: the end of the human cookie's validity (Unix seconds); page view: 0.
  std::int64_t ExpiresAt = 0;
  /// When the event was made (Unix seconds).
  std::int64_t CreatedAt = 0;
  /// "index" for a page view, "solved" for a solve.
  std::string Status;
  /// The page the visitor wanted; empty when absent.
  std::string URL;
};

/// Appends the event's JSON payload to `out`: one object with the keys "ip",
/// "expires", "created", "status", "url" in this order, no blanks, numbers
/// unquoted, strings escaped by appendJSONString. Never fails.
void appendEventJSON(std::string& out, const CaptchaLog& record);

/// The event's JSON payload as a new string.
std::string encodeEvent(const CaptchaLog& record);

/// Appends `text` as a JSON string in double quotes, byte by byte: `"` and
/// `\` are backslash-escaped; newline, carriage return and tab become \n, \r
/// and \t; every other byte below 0x20 and the characters <, > and & become
/// \u00XX (lower-case hex); U+2028 and U+2029 become \u2028 and \u2029; each
/// byte that is not part of a valid UTF-8 sequence becomes \ufffd. Everything
/// else (/, 0x7F, valid non-ASCII characters) is copied unchanged.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace captcha::events
