/*
 * Tests option resolution and the value parsers it relies on, comparing error messages exactly
 * because operators see them. The resolve helper turns vectors into the spans resolveOptions
 * takes, and each test builds its own inputs.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/values.h"

namespace captcha::config {
namespace {

using Args = std::vector<std::string>;

std::expected<Options, UsageError> resolve(Args args, Args env = {}) {
  return resolveOptions(args, env);
}

TEST(Flags, CommandLineErrors) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-trace=yes"}, "invalid boolean value \"yes\" for -trace: parse error"},
      {{"-human-ttl", "90"}, "invalid value \"90\" for flag -human-ttl: parse error"},
      {{"-redis-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -redis-port: value out of range"},
      {{"-redis-port", "1\n2"}, "invalid value \"1\\n2\" for flag -redis-port: parse error"},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-version", "-bogus"}, "flag provided but not defined: -bogus"},
  };
  // Every case must fail; "-version -bogus" shows a bare boolean does not end scanning, and "-h"
  // and "--help" fail with an empty message.
  for (const auto& c : cases) {
    auto r = resolve(c.args);
    ASSERT_FALSE(r.has_value()) << c.args[0];
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Flags, CommandLineSyntax) {
  // One and two dashes, "=" and separate values mix freely; "rest" ends scanning so "-bogus" is
  // never examined, and "1.5m" is 90 seconds.
  auto r = resolve({"--port", "8081", "-listen=::", "-trace", "-human-ttl=1.5m", "rest", "-bogus"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->port, "8081");
  EXPECT_EQ(r->listen, "::");
  EXPECT_TRUE(r->trace);
  EXPECT_EQ(r->human_ttl, std::chrono::seconds(90));

  // A boolean takes no separate value: "false" ends the scanning.
  r = resolve({"-trace", "false", "-port", "1"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->trace);
  EXPECT_EQ(r->port, "8080");

  r = resolve({"-trace=false", "--", "-bogus"});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->trace);

  // A lone "-" ends scanning instead of failing.
  r = resolve({"-", "-bogus"});
  EXPECT_TRUE(r.has_value());

  // The integer parser accepts a hex prefix, so 0x1F gives 31.
  r = resolve({"-redis-port=0x1F", "-human-ttl", "90s"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->redis_port, 31);
  EXPECT_EQ(r->human_ttl, std::chrono::seconds(90));
}

TEST(Flags, Environment) {
  // The command line wins; an empty variable is present.
  auto r = resolve({"-port=8081"}, {"PORT=9000", "LISTEN=", "VERSION=", "COOKIE_KEY=",
                                    "TRACE=0", "=weird", "NOEQUALS", "HUMAN_TTL=1h",
                                    "HUMAN_TTL=2h45m", "NATS_URL=nats://a=b"});
  ASSERT_TRUE(r.has_value());
  // PORT loses to the command line; empty LISTEN and COOKIE_KEY set empty strings, VERSION= sets
  // true, malformed entries are skipped, the second HUMAN_TTL wins (2h45m is 165 minutes) and
  // NATS_URL keeps its second "=".
  EXPECT_EQ(r->port, "8081");
  EXPECT_EQ(r->listen, "");
  EXPECT_TRUE(r->version);
  EXPECT_FALSE(r->trace);
  EXPECT_EQ(r->cookie_key, "");
  EXPECT_EQ(r->human_ttl, std::chrono::minutes(165));
  EXPECT_EQ(r->nats_url, "nats://a=b");

  r = resolve({}, {"PORT=9000"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->port, "9000");

  struct Case {
    std::string env;
    std::string message;
  } cases[] = {
      {"VERSION=yes", "invalid boolean value \"yes\" for environment variable version: parse error"},
      {"HUMAN_TTL=", "invalid value \"\" for environment variable human-ttl: parse error"},
      {"REDIS_PORT=", "invalid value \"\" for environment variable redis-port: parse error"},
  };
  // An empty duration or integer variable reaches the parser and fails, unlike an empty boolean.
  for (const auto& c : cases) {
    r = resolve({}, {c.env});
    ASSERT_FALSE(r.has_value()) << c.env;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The command line already named it: the broken variable is never read.
  EXPECT_TRUE(resolve({"-human-ttl=1s"}, {"HUMAN_TTL="}).has_value());
}

TEST(Flags, DerivedDirectories) {
  struct Case {
    std::string base, assets;
  } cases[] = {{"./", "assets"},       {"/srv/site/", "/srv/site/assets"},
               {"a//b/../c", "a/c/assets"}, {"..", "../assets"}, {"", "assets"}};
  // Cleaning turns "./" and "" into a relative "assets", collapses doubled slashes and cancels
  // "b/..".
  for (const auto& c : cases) {
    auto r = resolve({"-base-dir", c.base});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->assets_dir, c.assets) << c.base;
  }
  auto r = resolve({});
  EXPECT_EQ(r->locales_dir, "locales");
  EXPECT_EQ(r->templates_dir, "templates");
}

TEST(Flags, UsageTextIsGolden) {
  // CAPTCHA_SOURCE_DIR must expand to a string literal to concatenate with the path; binary mode
  // keeps the bytes unchanged for an exact comparison.
  std::ifstream in(CAPTCHA_SOURCE_DIR "/src/config/testdata/usage.txt", std::ios::binary);
  ASSERT_TRUE(in) << "testdata/usage.txt missing";
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(usageText("captcha"), golden.str());
}

TEST(Values, Durations) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    nanoseconds value;
    std::string printed;
  } cases[] = {
      {"0", 0ns, "0s"},           {"300ms", 300ms, "300ms"},   {"1.5h", 90min, "1h30m0s"},
      {"2h45m", 165min, "2h45m0s"}, {"-1m", -1min, "-1m0s"},   {"+5s", 5s, "5s"},
      {"90.9s", 90900ms, "1m30.9s"}, {"1us", 1us, "1\xC2\xB5s"}, {"1\xC2\xB5s", 1us, "1\xC2\xB5s"},
      {".5s", 500ms, "500ms"},     {"1.s", 1s, "1s"},           {"20m", 20min, "20m0s"},
      {"1ns", 1ns, "1ns"},         {"1.000000001s", 1000000001ns, "1.000000001s"},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  // Each text must parse to the value and print in canonical form, e.g. "1.5h" prints "1h30m0s".
  for (const auto& c : cases) {
    auto v = parseDuration(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
    EXPECT_EQ(formatDuration(*v), c.printed) << c.text;
  }
  // Bare numbers other than "0", spaces, an inner sign and one nanosecond past INT64_MAX are all
  // rejected.
  for (std::string bad : {"", "90", "1x", "-", ".s", "1h-1m", "s", "9999999999999999999h",
                          "2562047h47m16.854775808s", " 1s", "1s "}) {
    EXPECT_FALSE(parseDuration(bad).has_value()) << bad;
  }
  // The negative side reaches one further, exactly to INT64_MIN.
  EXPECT_EQ(*parseDuration("-2562047h47m16.854775808s"), nanoseconds(INT64_MIN));
}

TEST(Values, IntegersAndBooleans) {
  struct Case {
    std::string text;
    std::int64_t value;
  } good[] = {{"0", 0}, {"-12", -12}, {"+7", 7}, {"0x1f", 31}, {"0X1F", 31}, {"017", 15},
              {"0o17", 15}, {"0b101", 5}, {"9223372036854775807", INT64_MAX},
              {"-9223372036854775808", INT64_MIN}};
  // A leading 0 or 0o means octal and 0b binary, so "08" and "0b2" are syntax errors.
  for (const auto& c : good) {
    auto v = parseInt(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value);
  }
  for (std::string bad : {"", "-", "0x", "08", "1_000", "12a", " 1", "0b2"}) {
    EXPECT_EQ(parseInt(bad).error(), ValueError::kSyntax) << bad;
  }
  EXPECT_EQ(parseInt("9223372036854775808").error(), ValueError::kRange);
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*parseBool(t));
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*parseBool(f));
  // Only the listed spellings parse; mixed case like "tRUE" fails.
  for (std::string bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(parseBool(bad).has_value());
}

}  // namespace
}  // namespace captcha::config
