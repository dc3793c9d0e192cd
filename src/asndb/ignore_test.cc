/*
 * Tests option parsing into IgnoreSet, its fallback to the logger, and the isIgnored filter over a
 * small three-range table. Warnings are collected either through the callback or captured from
 * stderr. The filter cases cover lookups inside, between and above the table's ranges, and the ASN
 * -1 answered for private addresses.
 */
#include "asndb/ignore.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace captcha::asndb {
namespace {

TEST(IgnoreSetTest, ParsesOption) {
  struct Case {
    const char* value;
    std::vector<std::int64_t> numbers;
    std::vector<std::string> warnings;
  };
  // Builds the exact warning text for a rejected piece. The reason defaults to invalid syntax;
  // only the overflow case passes another.
  const auto bad = [](const char* piece, const char* quoted, const char* why = "invalid syntax") {
    return fmt::format("invalid ASN '{}': strconv.ParseInt: parsing {}: {}\n", piece, quoted, why);
  };
  // Pieces are not trimmed, so " 25823" and "12 " are rejected. A leading + is accepted, so +199
  // and 199 collapse to one entry. The result is sorted, which puts -1 first.
  const Case cases[] = {
      {"", {}, {}},
      {"199,25823,3324", {199, 3324, 25823}, {}},
      {"199, 25823", {199}, {bad(" 25823", "\" 25823\"")}},
      {"abc", {}, {bad("abc", "\"abc\"")}},
      {"1,,2,", {1, 2}, {bad("", "\"\""), bad("", "\"\"")}},
      {",", {}, {bad("", "\"\""), bad("", "\"\"")}},
      {"+199,199,-1", {-1, 199}, {}},
      {"99999999999999999999,7",
       {7},
       {bad("99999999999999999999", "\"99999999999999999999\"", "value out of range")}},
      {"9223372036854775807", {INT64_MAX}, {}},
      {"12 ", {}, {bad("12 ", "\"12 \"")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> warnings;
    const IgnoreSet set =
        parseIgnoreASNs(c.value, [&](std::string_view w) { warnings.emplace_back(w); });
    EXPECT_EQ(set.Numbers(), c.numbers);
    EXPECT_EQ(set.Empty(), c.numbers.empty());
    EXPECT_EQ(warnings, c.warnings);
    for (std::int64_t n : c.numbers) EXPECT_TRUE(set.Contains(n));
  }
  EXPECT_FALSE(parseIgnoreASNs("199,3324").Contains(200));
}

// Without a callback the warning goes to stderr behind a log prefix, hence ends_with.
TEST(IgnoreSetTest, WarnsThroughTheLogger) {
  testing::internal::CaptureStderr();
  const IgnoreSet set = parseIgnoreASNs("x,5");
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(set.Numbers(), std::vector<std::int64_t>{5});
  EXPECT_TRUE(
      logged.ends_with(" invalid ASN 'x': strconv.ParseInt: parsing \"x\": invalid syntax\n"))
      << logged;
}

// Two ranges share ASN 64500 across IPv4 and IPv6, so one set entry covers both families.
std::shared_ptr<const Table> sample() {
  TableBuilder b;
  EXPECT_TRUE(b.Add("198.51.100.0/24", "64500", "Some CDN"));
  EXPECT_TRUE(b.Add("203.0.113.0/24", "64501", "An ISP"));
  EXPECT_TRUE(b.Add("2001:db8::/32", "64500", "Some CDN"));
  return b.Finish();
}

TEST(IsIgnoredTest, Filter) {
  const ASNDB db(sample());
  const auto table = db.Current();
  struct Case {
    const char* set;
    const char* candidate;
    bool ignored;
  };
  // fd00::1 is answered as private. fc00::1 is not, and because it lies above every range it finds
  // no record.
  const Case cases[] = {
      {"64500", "198.51.100.7", true},
      {"64500", "2001:db8::7", true},
      {"64500", "203.0.113.9", false},
      {"64500", "198.51.99.1", true},   // in no range: judged by the next range above
      {"64501", "203.0.114.1", false},  // above the highest IPv4 range: the IPv6 range
      {"64500", "203.0.114.1", true},
      {"64500", "2001:db9::1", false},  // above every range: no record
      {"64500", "10.0.0.7", false},     // private addresses have ASN -1
      {"-1", "10.0.0.7", true},
      {"-1", "fd00::1", true},
      {"-1", "198.51.100.7", false},
      {"-1", "fc00::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.set, c.candidate));
    const IgnoreSet set = parseIgnoreASNs(c.set);
    EXPECT_EQ(isIgnored(set, db, table, *net::Address::Parse(c.candidate)), c.ignored);
  }
}

TEST(IsIgnoredTest, TraceLine) {
  const ASNDB db(sample());
  const IgnoreSet set = parseIgnoreASNs("64500");
  // An IPv4-mapped address; the trace line shows it in its dotted IPv4 form.
  const auto candidate = *net::Address::Parse("::ffff:198.51.100.7");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(isIgnored(set, db, db.Current(), candidate));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  log::SetTrace(true);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(isIgnored(set, db, db.Current(), candidate));
  EXPECT_FALSE(isIgnored(set, db, db.Current(), *net::Address::Parse("203.0.113.1")));
  const std::string logged = testing::internal::GetCapturedStderr();
  // Tracing is switched off again so that later tests write no trace lines.
  log::SetTrace(false);
  EXPECT_TRUE(
      logged.ends_with(" ignoring IP 198.51.100.7 because it belongs to ASN 64500 (Some CDN)\n"))
      << logged;
  // Only the ignored candidate is traced, not the one whose ASN is outside the set.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
}

}  // namespace
}  // namespace captcha::asndb
