// Version texts. The timestamp and host are stamped when the binary is built.
#pragma once

#include <string_view>

namespace captcha::config {

inline constexpr std::string_view kVersion = "1.5.4";

/// When and where the program was built (UTC RFC 3339, host name).
std::string_view buildTimestamp();
std::string_view buildHost();

}  // namespace captcha::config
