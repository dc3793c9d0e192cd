// The verification endpoint: POST <prefix>/ok with the widget's answer.
#pragma once

#include <chrono>
#include <string>

#include "gate/app.h"
#include "http/router.h"

namespace captcha::gate {

/// Verifies "g-captcha-response" with the reCAPTCHA service and, when it
/// says "success": true, publishes the "solved" event, sets the human cookie
/// for the referer's domain and answers {"expires":T,"status":"ok"}; else one
/// of the error objects. Always status 200 with compact JSON. The
/// verification is bounded (5 s to connect, 10 s in all); a time-out counts
/// as an unreachable service.
http::Task okPost(const App& app, http::Exchange& exchange);

/// RFC 3339 with fractional seconds (trailing zeros removed, no "." for a
/// whole second) in the process's local zone, "Z" for a zero offset.
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t);

/// Whole seconds since 1970 (rounded down).
std::int64_t unixSeconds(std::chrono::system_clock::time_point t);

/// The verdict on a verification answer: "" for success, else the message
/// of the error answer ("json error" or "recaptcha no success").
std::string judgeVerification(std::string_view body);

}  // namespace captcha::gate
