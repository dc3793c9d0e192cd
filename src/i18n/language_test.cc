#include "i18n/language.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace captcha::i18n {
namespace {

std::string tags(std::string_view text) {
  std::string out;
  for (const Language& l : parseLanguages(text)) {
    if (!out.empty()) out += ' ';
    out += l.tag + "/" + l.code;
  }
  return out;
}

TEST(ParseLanguages, FileNamesAndPreferences) {
  const struct {
    const char* text;
    const char* want;  // "tag/code ..." in order
  } cases[] = {
      {"de.all.json", "de/de"},
      {"en-US.all.json", "en-us/en"},
      {"pt_BR.all.json", "pt-br/pt"},
      {"zh-Hant-TW.all.json", "zh-hant-tw/zh"},
      {"de.en.all.json", "de/de en/en"},
      {"de.DE.all.json", "de/de"},  // repeated languages count once
      {"xx.all.json", ""},
      {"all.json", ""},
      {" de .all.json", "de/de"},  // pieces are trimmed
      {"\xC2\xA0"
       "de\t.all.json",
       "de/de"},  // Unicode white space too
      {".de.all.json", "de/de"},
      {"de,fr;it.all.json", "de/de fr/fr it/it"},
      {"fil.all.json", "fil/fil"},
      {"root.all.json", "root/root"},
      {"bh.all.json", "bh/bh"},
      {"en-.all.json", "en-/en"},
      {"-en.all.json", ""},
      {"DE-\xC3\x84.all.json", "de-\xC3\xA4/de"},  // lower case beyond ASCII
      {"de-\xFF.all.json", "de-\xFF/de"},          // bytes that are not UTF-8 stay
      // A preference without separators is taken whole, not trimmed.
      {"de", "de/de"},
      {"de-DE", "de-de/de"},
      {" de", ""},
      {"", ""},
      {"fr, de", "fr/fr de/de"},
  };
  for (const auto& c : cases) EXPECT_EQ(tags(c.text), c.want) << c.text;
}

TEST(KnownCodes, AreTheCodesWithPluralRules) {
  for (const char* code :
       {"af", "ars", "bh", "in", "iw", "ji", "jw", "mo", "no", "root", "sh", "tl", "yue", "zu"}) {
    EXPECT_TRUE(isKnownCode(code)) << code;
  }
  for (const char* code : {"", "xx", "all", "json", "bho", "EN", "en-us"}) {
    EXPECT_FALSE(isKnownCode(code)) << code;
  }
}

}  // namespace
}  // namespace captcha::i18n
