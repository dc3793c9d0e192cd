// HTTP dates (RFC 9110 section 5.6.7).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace captcha::http {

/// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

/// Parses IMF-fixdate, the obsolete RFC 850 form and asctime's form.
std::optional<std::time_t> parseHttpDate(std::string_view s);

}  // namespace captcha::http
