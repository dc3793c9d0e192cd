// Value syntaxes of the options: booleans, integers and durations, as
// operators write them on the command line and in the environment.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/options.h"

namespace captcha::config {

/// Why a value did not parse; the texts appear in option error messages.
enum class ValueError { kSyntax, kRange };
std::string_view describe(ValueError e);  // "parse error" / "value out of range"

/// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
std::expected<bool, ValueError> parseBool(std::string_view s);

/// An optional sign, then decimal digits, or a base prefix: 0x (16), 0o or a
/// leading 0 (8), 0b (2); 64-bit range.
std::expected<std::int64_t, ValueError> parseInt(std::string_view s);

/// A sequence of decimal numbers, each with an optional fraction and a unit
/// (ns, us, µs, ms, s, m, h), with an optional leading sign, such as 300ms,
/// 1.5h or 2h45m; a bare 0 is allowed.
std::expected<Duration, ValueError> parseDuration(std::string_view s);

/// The shortest exact form of the duration: 20m0s, 1h30m0s, 1.5s, 300ms,
/// 0s, -1m0s.
std::string formatDuration(Duration d);

}  // namespace captcha::config
