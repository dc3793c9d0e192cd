// Lexical path cleaning and joining, for file paths and URL paths alike
// (both use "/" as the separator).
#pragma once

#include <string>
#include <string_view>

namespace captcha::net {

/// The shortest path equivalent to `path` by purely lexical processing:
/// repeated "/" become one, "." elements are removed, ".." removes the
/// element before it (at the root it is dropped; in a relative path that has
/// nothing left to remove it stays), and a trailing "/" is removed except for
/// the root. An empty result is ".".
std::string cleanPath(std::string_view path);

/// Joins the non-empty elements with "/" and cleans the result; an empty
/// result (all elements empty) is "".
std::string joinPath(std::string_view a, std::string_view b);

/// URL-path join of a group path and a route's own path: like joinPath, but
/// a trailing "/" of `relative` survives the cleaning. An empty `relative`
/// gives `absolute` unchanged.
std::string joinRoutePath(std::string_view absolute, std::string_view relative);

}  // namespace captcha::net
