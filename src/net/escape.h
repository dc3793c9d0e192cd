// Percent-encoding of URL components, as browsers and HTTP peers use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace captcha::net {

/// Escapes `s` for use as a URL query component: letters, digits and
/// "-_.~" stay, a blank becomes "+", every other byte becomes %XX (upper-case
/// hex). So "a+b/c=" becomes "a%2Bb%2Fc%3D".
std::string queryEscape(std::string_view s);

/// Reverses queryEscape ("+" is a blank). nullopt when a "%" is not followed
/// by two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view s);

/// Decodes %XX escapes of a URL path ("+" stays). nullopt on a bad escape.
std::optional<std::string> pathUnescape(std::string_view s);

/// Name/value pairs in the order they appear.
using Values = std::vector<std::pair<std::string, std::string>>;

/// Decodes a query string: pairs separated by "&" or ";", name and value
/// split at the first "=", "+" as a blank. Empty pieces are skipped and a
/// pair whose name or value fails to decode is dropped.
Values parseQuery(std::string_view query);

/// The first value of `name` in `values`, or nullptr.
const std::string* firstValue(const Values& values, std::string_view name);

}  // namespace captcha::net
