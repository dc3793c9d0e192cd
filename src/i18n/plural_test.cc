#include "i18n/plural.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "i18n/language.h"

namespace captcha::i18n {
namespace {

// Counts written as texts go through the decimal path; the integer cases
// are repeated as int64 values below.
struct Case {
  const char* code;
  const char* count;
  Plural want;
};

// The examples that CLDR lists with each rule (@integer / @decimal).
const Case kCases[] = {
    // en: one = i is 1 and no visible fraction digits.
    {"en", "1", Plural::kOne},
    {"en", "0", Plural::kOther},
    {"en", "2", Plural::kOther},
    {"en", "1.0", Plural::kOther},
    {"en", "1.5", Plural::kOther},
    {"en", "-1", Plural::kOne},
    // fr: one = i is 0 or 1; many = a multiple of a million without fraction.
    {"fr", "0", Plural::kOne},
    {"fr", "1", Plural::kOne},
    {"fr", "1.5", Plural::kOne},
    {"fr", "0.0", Plural::kOne},
    {"fr", "2", Plural::kOther},
    {"fr", "2.0", Plural::kOther},
    {"fr", "17", Plural::kOther},
    {"fr", "1000000", Plural::kMany},
    {"fr", "2000000", Plural::kMany},
    {"fr", "1000000.0", Plural::kOther},
    // ru: one/few/many on integers only, other for every decimal.
    {"ru", "1", Plural::kOne},
    {"ru", "21", Plural::kOne},
    {"ru", "101", Plural::kOne},
    {"ru", "11", Plural::kMany},
    {"ru", "2", Plural::kFew},
    {"ru", "24", Plural::kFew},
    {"ru", "12", Plural::kMany},
    {"ru", "0", Plural::kMany},
    {"ru", "5", Plural::kMany},
    {"ru", "111", Plural::kMany},
    {"ru", "1.0", Plural::kOther},
    {"ru", "1.5", Plural::kOther},
    // ar: all six categories; n is the value, so 1.0 is one.
    {"ar", "0", Plural::kZero},
    {"ar", "0.00", Plural::kZero},
    {"ar", "1", Plural::kOne},
    {"ar", "1.0", Plural::kOne},
    {"ar", "2", Plural::kTwo},
    {"ar", "2.00", Plural::kTwo},
    {"ar", "3", Plural::kFew},
    {"ar", "10", Plural::kFew},
    {"ar", "103", Plural::kFew},
    {"ar", "3.0", Plural::kFew},
    {"ar", "11", Plural::kMany},
    {"ar", "99", Plural::kMany},
    {"ar", "1011", Plural::kMany},
    {"ar", "100", Plural::kOther},
    {"ar", "102", Plural::kOther},
    {"ar", "0.5", Plural::kOther},
    {"ar", "1.1", Plural::kOther},
    // pl: like ru, but 21 is many.
    {"pl", "1", Plural::kOne},
    {"pl", "21", Plural::kMany},
    {"pl", "2", Plural::kFew},
    {"pl", "22", Plural::kFew},
    {"pl", "12", Plural::kMany},
    {"pl", "0", Plural::kMany},
    {"pl", "5", Plural::kMany},
    {"pl", "1.0", Plural::kOther},
    {"pl", "2.5", Plural::kOther},
    // ja: other only.
    {"ja", "0", Plural::kOther},
    {"ja", "1", Plural::kOther},
    {"ja", "1.5", Plural::kOther},
    // Integers beyond what a double holds exactly keep their last digits.
    {"ru", "1000000000000000001", Plural::kOne},
    {"ru", "-9223372036854775808", Plural::kMany},
};

TEST(PluralRule, CLDRExamples) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.count);
    auto rule = PluralRule::ForCode(c.code);
    ASSERT_TRUE(rule) << rule.error();
    EXPECT_EQ((*rule)->Select(std::string_view(c.count)), c.want);
    const std::string text = c.count;
    if (text.find('.') == std::string::npos) {
      EXPECT_EQ((*rule)->Select(static_cast<int64_t>(std::stoll(text))), c.want);
    }
  }
}

TEST(PluralRule, TextThatIsNoDecimalHasNoCategory) {
  auto rule = PluralRule::ForCode("en");
  ASSERT_TRUE(rule);
  for (const char* text : {"", "-", "Bob", "1.", ".5", "+1", "1e3", "1,5", " 1", "--1", "1.2.3"}) {
    EXPECT_EQ((*rule)->Select(std::string_view(text)), std::nullopt) << text;
  }
}

TEST(PluralRule, LongFractionsAndExtremes) {
  auto en = PluralRule::ForCode("en");
  ASSERT_TRUE(en);
  EXPECT_EQ((*en)->Select(std::string_view("1.000000000000")), Plural::kOther);
  EXPECT_EQ((*en)->Select(std::numeric_limits<int64_t>::min()), Plural::kOther);
  EXPECT_EQ((*en)->Select(std::numeric_limits<int64_t>::max()), Plural::kOther);
}

TEST(PluralRule, BihariTakesTheRuleOfBhojpuri) {
  auto bh = PluralRule::ForCode("bh");
  ASSERT_TRUE(bh);
  EXPECT_EQ((*bh)->Select(int64_t{0}), Plural::kOne);
  EXPECT_EQ((*bh)->Select(int64_t{1}), Plural::kOne);
  EXPECT_EQ((*bh)->Select(int64_t{2}), Plural::kOther);
}

TEST(PluralName, RoundTrip) {
  for (int i = 0; i < kPluralCount; ++i) {
    const auto p = static_cast<Plural>(i);
    EXPECT_EQ(pluralFromName(pluralName(p)), p);
  }
  EXPECT_EQ(pluralFromName("One"), std::nullopt);
  EXPECT_EQ(pluralFromName("lots"), std::nullopt);
}

}  // namespace
}  // namespace captcha::i18n
