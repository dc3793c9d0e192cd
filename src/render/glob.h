// File-name pattern matching: "*" matches any run of characters other than
// "/" (empty runs and names beginning with "." included), "?" one such
// character, "[...]" one character of a class ("[a-z]", "[^0-9]"), and "\\"
// quotes the next character. "**" is just two "*": it never crosses a "/".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace captcha::render {

/// Whether `name` matches `pattern` as a whole. Error "syntax error in
/// pattern" for a malformed pattern (an unbalanced "[", a trailing "\\").
std::expected<bool, std::string> match(std::string_view pattern, std::string_view name);

/// The paths matching `pattern`, case-sensitive, in byte order within each
/// directory. Directories that cannot be read contribute nothing. Error
/// "syntax error in pattern" for a malformed pattern.
std::expected<std::vector<std::string>, std::string> glob(std::string_view pattern);

}  // namespace captcha::render
