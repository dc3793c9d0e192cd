// CaptchaLog, the event published for every page view and every solve, and
// its exact encoding on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log/json.h"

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

/// The JSON string literal encoder (log/json.h), which the event encoder uses.
using log::appendJSONString;

}  // namespace captcha::events
