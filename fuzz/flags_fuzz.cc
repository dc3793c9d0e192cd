// libFuzzer target for option resolution: resolveOptions with arbitrary
// command lines and environments, and the value syntaxes it uses (integers,
// booleans, durations), whose printed forms must read back to the same value.
//
// Input layout: one byte N (the first N % 16 pieces are arguments), then
// NUL-separated pieces; the pieces after the arguments are environment
// entries "NAME=value".
#include <string>

#include "config/flags.h"
#include "config/values.h"
#include "fuzz_util.h"

namespace {

using namespace captcha::config;

void checkDuration(Duration d) {
  const std::string text = formatDuration(d);
  const auto back = parseDuration(text);
  FUZZ_CHECK(back.has_value() && *back == d);
}

void checkValues(std::string_view piece) {
  if (auto d = parseDuration(piece)) checkDuration(*d);
  if (auto i = parseInt(piece)) {
    const auto back = parseInt(std::to_string(*i));
    FUZZ_CHECK(back.has_value() && *back == *i);
  }
  (void)parseBool(piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t nargs = data[0] % 16;
  const auto parts = captcha::fuzz::splitNul(captcha::fuzz::text(data + 1, size - 1));
  std::vector<std::string> args, env;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    (i < nargs ? args : env).emplace_back(parts[i]);
    checkValues(parts[i]);
    if (const auto eq = parts[i].find('='); eq != std::string_view::npos) {
      checkValues(parts[i].substr(eq + 1));
    }
  }

  const auto options = resolveOptions(args, env);
  if (!options) {
    // One of the fixed messages (or none, for -h).
    const std::string& m = options.error().message;
    bool known = m.empty();
    for (std::string_view prefix :
         {"flag provided but not defined: -", "bad flag syntax: ", "flag needs an argument: -",
          "invalid boolean value \"", "invalid value \""}) {
      known = known || m.starts_with(prefix);
    }
    FUZZ_CHECK(known);
    return 0;
  }
  checkDuration(options->human_ttl);
  checkDuration(options->nats_reconnect_after);
  FUZZ_CHECK(!options->assets_dir.empty() && !options->locales_dir.empty() &&
             !options->templates_dir.empty());

  // The same command line resolves the same way every time.
  const auto again = resolveOptions(args, env);
  FUZZ_CHECK(again.has_value() && again->port == options->port &&
             again->human_ttl == options->human_ttl && again->base_dir == options->base_dir);
  return 0;
}
