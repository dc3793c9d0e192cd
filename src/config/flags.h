// Option resolution: the command line first, then the environment, then the
// derived directories. Messages and the usage text reach operators and are
// fixed.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "config/options.h"

namespace captcha::config {

/// The outcome that ends the process with status 2: `message` (one line,
/// possibly empty for -h/-help) followed by the usage text.
struct UsageError {
  std::string message;
};

/// Resolves the options from `args` (the command line without the program
/// name) and `environ` (entries "NAME=value"). The command line always wins;
/// an option not named there takes its environment variable (the option name
/// upper-cased, "-" turned into "_") when present, even with an empty value.
/// Fills the derived directories. Pure: touches no global state.
std::expected<Options, UsageError> resolveOptions(std::span<const std::string> args,
                                                  std::span<const std::string> environ);

/// "Usage of <program>:\n" followed by one entry per option, sorted by name.
std::string usageText(std::string_view program);

/// "captcha 1.5.4, built at <timestamp> on <host>\n".
std::string versionBanner();

}  // namespace captcha::config
