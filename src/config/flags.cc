/*
 * Turns the command line and environment into an Options value and renders the usage text, both
 * driven by one table of flag descriptors. Each descriptor pairs a name and kind with a pointer to
 * the Options member it fills, so set() stores a parsed value without per-option code.
 * resolveOptions scans the arguments first, recording the options they name, then fills each
 * unnamed option from its environment variable, and last derives the directories from base_dir.
 */
#include "config/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "config/build_info.h"
#include "config/values.h"
#include "log/quote.h"
#include "net/path.h"

namespace captcha::config {

namespace {

// Selects the parser set() applies and which of a Flag's member pointers is in use.
enum class Kind { kText, kInt, kBool, kDuration };

// One option: its name, kind, help text and where its value lives.
struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
  // The helpers below leave exactly one of these four pointers non-null, the one matching kind.
  std::string Options::*text = nullptr;
  std::int64_t Options::*integer = nullptr;
  bool Options::*boolean = nullptr;
  Duration Options::*duration = nullptr;
};

constexpr Flag text(std::string_view n, std::string Options::*m, std::string_view h) {
  return {n, Kind::kText, h, m, nullptr, nullptr, nullptr};
}
constexpr Flag integer(std::string_view n, std::int64_t Options::*m, std::string_view h) {
  return {n, Kind::kInt, h, nullptr, m, nullptr, nullptr};
}
constexpr Flag boolean(std::string_view n, bool Options::*m, std::string_view h) {
  return {n, Kind::kBool, h, nullptr, nullptr, m, nullptr};
}
constexpr Flag duration(std::string_view n, Duration Options::*m, std::string_view h) {
  return {n, Kind::kDuration, h, nullptr, nullptr, nullptr, m};
}

// The options in the order in which they are defined.
const Flag kFlags[] = {
    text("base-dir", &Options::base_dir, "Where all Templates and assets are located"),
    text("default-locale", &Options::default_locale, "The default locale"),
    text("listen", &Options::listen, "Bind to this IP address"),
    text("port", &Options::port, "Listen on this port"),
    text("recaptcha-secret", &Options::recaptcha_secret, "The ReCaptcha secret"),
    text("recaptcha-key", &Options::recaptcha_key, "The ReCaptcha public key"),
    text("redis-host", &Options::redis_host, "Use this redis host"),
    integer("redis-port", &Options::redis_port, "The redis port to use"),
    text("cookie-name", &Options::cookie_name, "The name of the human cookie"),
    text("cookie-key", &Options::cookie_key, "The human cookie AES-256 key (base64-encoded)"),
    text("checksum-secret", &Options::checksum_secret,
         "The secret string used when calculating the cookie content"),
    text("session-secret", &Options::session_secret, "The Session Secret"),
    duration("human-ttl", &Options::human_ttl, "Humans stay confirmed for this long"),
    text("url-prefix", &Options::url_prefix, "The prefix under which this service runs"),
    text("ip-header", &Options::ip_header,
         "The HTTP header field in which to find the actual client IP"),
    boolean("ignore-private-ips", &Options::ignore_private_ips,
            "ignore private IPs when building the cookie"),
    text("nats-url", &Options::nats_url, "the nats server to use"),
    text("nats-user", &Options::nats_user, "the nats user to use"),
    text("nats-password", &Options::nats_password, "the nats password to use"),
    text("nats-ca", &Options::nats_ca, "the nats CA to use"),
    text("nats-captcha-queue", &Options::nats_captcha_queue, "log captcha requests to this queue"),
    text("nats-captcha-ok-queue", &Options::nats_captcha_ok_queue,
         "log successful captcha solves to this queue"),
    duration("nats-reconnect-after", &Options::nats_reconnect_after,
             "periodically reconnect to nats"),
    text("ignore-asns", &Options::ignore_asns,
         "ignore these ASNs. Specify by comma separated list, e.g. 199,25823,3324"),
    boolean("trace", &Options::trace, "print trace messages"),
    boolean("version", &Options::version, "Show version"),
};

const Flag* find(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Parses `value` for the flag's kind and stores it.
std::expected<void, ValueError> set(const Flag& f, Options& o, std::string_view value) {
  // Text is stored verbatim, even when empty; the other kinds leave the member unchanged on a
  // parse error and pass the ValueError up for the caller to word.
  switch (f.kind) {
    case Kind::kText:
      o.*f.text = std::string(value);
      return {};
    case Kind::kInt: {
      auto v = parseInt(value);
      if (!v) return std::unexpected(v.error());
      o.*f.integer = *v;
      return {};
    }
    case Kind::kBool: {
      auto v = parseBool(value);
      if (!v) return std::unexpected(v.error());
      o.*f.boolean = *v;
      return {};
    }
    case Kind::kDuration: {
      auto v = parseDuration(value);
      if (!v) return std::unexpected(v.error());
      o.*f.duration = *v;
      return {};
    }
  }
  return {};
}

// Maps an option name to its variable, e.g. "human-ttl" to "HUMAN_TTL"; only ASCII lowercase
// letters and "-" change.
std::string envName(std::string_view option) {
  std::string out(option);
  for (char& c : out) {
    if (c == '-') c = '_';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The default as the usage text shows it, or "" when it is left out.
std::string defaultText(const Flag& f) {
  // The value comes from a freshly default-constructed Options, so the text follows the member
  // initializers; empty, zero, false and zero durations are left out, e.g. redis-port shows 6379
  // while nats-reconnect-after shows nothing.
  const Options defaults;
  switch (f.kind) {
    case Kind::kText: {
      const std::string& v = defaults.*f.text;
      return v.empty() ? "" : log::Quote(v);
    }
    case Kind::kInt: {
      const auto v = defaults.*f.integer;
      return v == 0 ? "" : std::to_string(v);
    }
    case Kind::kBool:
      return defaults.*f.boolean ? "true" : "";
    case Kind::kDuration: {
      const auto v = defaults.*f.duration;
      return v.count() == 0 ? "" : formatDuration(v);
    }
  }
  return "";
}

// Booleans get no word, so their usage line is the bare flag with no value placeholder.
std::string_view kindWord(Kind k) {
  switch (k) {
    case Kind::kText: return "string";
    case Kind::kInt: return "int";
    case Kind::kDuration: return "duration";
    case Kind::kBool: return "";
  }
  return "";
}

}  // namespace

std::expected<Options, UsageError> resolveOptions(std::span<const std::string> args,
                                                  std::span<const std::string> environ) {
  Options o;
  std::set<std::string_view> named;

  // The command line.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Scanning stops at the first argument that is not an option; it and everything after it go
    // unchecked.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a non-option ends scanning
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" is consumed and ends scanning
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects a third dash and an empty name before "=", e.g. "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(UsageError{"bad flag syntax: " + arg});
    }
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Reached only for names missing from the table; the empty message means only the usage text
      // is printed.
      if (name == "help" || name == "h") return std::unexpected(UsageError{""});
      return std::unexpected(UsageError{fmt::format("flag provided but not defined: -{}", name)});
    }
    // A boolean takes a value only through "="; a bare "-trace" sets true without consuming the
    // next argument, so in "-trace false" the word "false" ends scanning.
    if (f->kind == Kind::kBool) {
      if (has_value) {
        if (auto r = set(*f, o, value); !r) {
          return std::unexpected(UsageError{fmt::format("invalid boolean value {} for -{}: {}",
                                                        log::Quote(value), name,
                                                        describe(r.error()))});
        }
      } else {
        o.*f->boolean = true;
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          return std::unexpected(UsageError{fmt::format("flag needs an argument: -{}", name)});
        }
        // The next argument becomes the value even when it starts with "-", e.g. "-port -trace"
        // sets port to "-trace".
        value = args[++i];
      }
      if (auto r = set(*f, o, value); !r) {
        return std::unexpected(UsageError{fmt::format(
            "invalid value {} for flag -{}: {}", log::Quote(value), name, describe(r.error()))});
      }
    }
    // Keeps the environment pass from touching this option; a repeated flag overwrites, so the
    // last one wins.
    named.insert(f->name);
  }

  // The environment: the first "=" splits; later entries replace earlier ones.
  std::map<std::string_view, std::string_view> env;
  for (const std::string& entry : environ) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // Entries without "=" or with an empty name are skipped; a later entry with the same name
    // replaces an earlier one, and the value keeps any further "=".
    env[std::string_view(entry).substr(0, eq)] = std::string_view(entry).substr(eq + 1);
  }
  std::vector<const Flag*> sorted;
  for (const Flag& f : kFlags) sorted.push_back(&f);
  // Sorting fixes the order in which variables are checked, and so which bad one is reported when
  // several are.
  std::ranges::sort(sorted, {}, &Flag::name);
  for (const Flag* f : sorted) {
    if (named.contains(f->name)) continue;
    const auto it = env.find(envName(f->name));
    if (it == env.end()) continue;
    std::string_view value = it->second;
    // A present but empty variable makes a boolean true; for other kinds the empty text goes to
    // the parser, which text accepts and numbers and durations reject.
    if (f->kind == Kind::kBool && value.empty()) value = "true";
    if (auto r = set(*f, o, value); !r) {
      const char* format = f->kind == Kind::kBool
                               ? "invalid boolean value {} for environment variable {}: {}"
                               : "invalid value {} for environment variable {}: {}";
      return std::unexpected(UsageError{fmt::format(fmt::runtime(format), log::Quote(value),
                                                    f->name, describe(r.error()))});
    }
  }

  // Done after both passes so a base_dir from either source counts; the joined path is lexically
  // cleaned, e.g. "./" gives "assets".
  o.assets_dir = net::joinPath(o.base_dir, "assets");
  o.locales_dir = net::joinPath(o.base_dir, "locales");
  o.templates_dir = net::joinPath(o.base_dir, "templates");
  return o;
}

std::string usageText(std::string_view program) {
  std::vector<const Flag*> sorted;
  for (const Flag& f : kFlags) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Flag* f : sorted) {
    out += fmt::format("  -{}", f->name);
    if (auto word = kindWord(f->kind); !word.empty()) out += fmt::format(" {}", word);
    // Each entry takes two lines: the flag and its kind word, then four spaces and a tab before
    // the help text.
    out += "\n    \t";
    out += f->help;
    if (auto d = defaultText(*f); !d.empty()) out += fmt::format(" (default {})", d);
    out += "\n";
  }
  return out;
}

std::string versionBanner() {
  return fmt::format("captcha {}, built at {} on {}\n", kVersion, buildTimestamp(), buildHost());
}

}  // namespace captcha::config
