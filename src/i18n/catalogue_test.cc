/*
 * Tests the catalogue through its public calls: the exact error text for each refused file, the
 * equal results of the list and map forms, merging of files for one language, choosing a language
 * through the fallback index, and how a Translator reads its count and data. Catalogues are built
 * from in-memory contents with AddTranslationFile, so no files are read.
 */
#include "i18n/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace captcha::i18n {
namespace {

using tmpl::Value;

// A catalogue built from (path, contents) pairs that must all load.
Catalogue build(std::initializer_list<std::pair<const char*, const char*>> files) {
  // EXPECT rather than ASSERT lets the remaining files load after one fails, so every refused file
  // is reported.
  Catalogue c;
  for (const auto& [path, contents] : files) {
    auto added = c.AddTranslationFile(path, contents);
    EXPECT_TRUE(added) << path << ": " << added.error();
  }
  return c;
}

// Each case loads one file into a fresh catalogue and compares the whole error string.
TEST(AddTranslationFile, Errors) {
  const struct {
    const char* path;
    const char* contents;
    const char* want;
  } cases[] = {
      {"l/xx.all.json", "", R"(no language found in "xx.all.json")"},
      {"l/x\"y.all.json", "", R"(no language found in "x\"y.all.json")"},
      {"l/de.en.all.json", "",
       R"(multiple languages found in filename "de.en.all.json": [de en]; expected one)"},
      // White space only is not an empty file.
      {"l/de.all.json", " \n",
       "failed to unmarshal l/de.all.json: incomplete JSON at line 2, column 1"},
      // A list after white space or a byte-order mark is read as the map form.
      {"l/de.all.json", "\n[{\"id\":\"a\",\"translation\":\"b\"}]",
       "failed to unmarshal l/de.all.json: the top-level value is array, not an object"},
      {"l/de.all.json", "\xEF\xBB\xBF[]",
       "failed to unmarshal l/de.all.json: syntax error at line 1, column 1"},
      {"l/de.all.json", "[{\"id\":\"a\",}]",
       "failed to unmarshal l/de.all.json: syntax error at line 1, column 12"},
      {"l/de.all.json", "[] []",
       "failed to unmarshal l/de.all.json: unexpected data after the top-level value at line 1, "
       "column 4"},
      {"l/de.all.json", "[1]",
       "failed to unmarshal l/de.all.json: element 0 of the list is number, not an object"},
      {"l/de.all.json", R"({"a":"x"})",
       R"(failed to unmarshal l/de.all.json: the value of "a" is string, not an object)"},
      {"l/de.all.json", "null",
       "failed to unmarshal l/de.all.json: the top-level value is null, not an object"},
      // List form: each reason, with the entry's position and the entry.
      {"l/de.all.json", R"([{"translation":"x"}])",
       "unable to parse translation #0 because missing \"id\" key\nmap[translation:x]"},
      {"l/de.all.json", R"([{"id":7,"translation":"x"}])",
       "unable to parse translation #0 because missing \"id\" key\nmap[id:7 translation:x]"},
      {"l/de.all.json", R"([{"id":"a","translation":"x"},{"id":"b","note":true}])",
       "unable to parse translation #1 because missing \"translation\" key\nmap[id:b note:true]"},
      {"l/de.all.json", R"([{"id":"a","translation":null}])",
       "unable to parse translation #0 because missing \"translation\" key\nmap[id:a "
       "translation:<nil>]"},
      {"l/de.all.json", R"([{"id":"a","translation":1.5}])",
       "unable to parse translation #0 because unsupported type for \"translation\" key float64\n"
       "map[id:a translation:1.5]"},
      {"l/de.all.json", R"([{"id":"a","translation":["x"]}])",
       "unable to parse translation #0 because unsupported type for \"translation\" key "
       "[]interface {}\n"
       "map[id:a translation:[x]]"},
      {"l/de.all.json", R"([{"id":"a","translation":{"one":"x","lots":"y"}}])",
       "unable to parse translation #0 because invalid plural category lots\n"
       "map[id:a translation:map[lots:y one:x]]"},
      {"l/de.all.json", R"([{"id":"a","translation":{"few":false}}])",
       "unable to parse translation #0 because plural category \"few\" has value of type bool; "
       "expected string\nmap[id:a translation:map[few:false]]"},
      // Map form: a lone category other than "other" is no translation.
      {"l/de.all.json", R"({"index_title":{"one":"x"}})",
       "unable to parse translation #0 because missing \"translation\" "
       "key\nmap[index_title:map[one:x]]"},
      {"l/de.all.json", R"({"a":{"other":"x"},"b":{"few":"y","lots":"z"}})",
       "unable to parse translation #1 because invalid plural category lots\nmap[b:map[few:y "
       "lots:z]]"},
      {"l/de.all.json", R"({"a":{"other":3}})",
       "unable to parse translation #0 because plural category \"other\" has value of type "
       "float64; "
       "expected string\nmap[a:map[other:3]]"},
  };
  for (const auto& c : cases) {
    Catalogue catalogue;
    auto added = catalogue.AddTranslationFile(c.path, c.contents);
    ASSERT_FALSE(added) << c.path << " " << c.contents;
    EXPECT_EQ(added.error(), c.want) << c.contents;
    // A refusal found late in parsing must still leave no language registered.
    EXPECT_TRUE(catalogue.LanguageTags().empty()) << "a refused file adds nothing";
  }
}

// Template syntax is checked at load time; the message carries the template's "template: ID:LINE:"
// prefix and, at the end, the entry.
TEST(AddTranslationFile, TemplateThatDoesNotParseIsRefused) {
  Catalogue c;
  auto added = c.AddTranslationFile("de.all.json", R"([{"id":"a","translation":"{{.Count"}])");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("unable to parse translation #0 because template: a:1: "))
      << added.error();
  EXPECT_TRUE(added.error().ends_with("\nmap[id:a translation:{{.Count]")) << added.error();

  // The map form goes through the same template parsing; the bad "other" text refuses the file
  // though "one" is fine, and the index is #0 as b is the only member.
  added = c.AddTranslationFile("de.all.json", R"({"b":{"one":"ok","other":"{{end}}"}})");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("unable to parse translation #0 because template: b:1: "))
      << added.error();
}

// The same entries in both forms must translate the same, including an extra key that is ignored
// and an empty plural object.
TEST(AddTranslationFile, BothFormsGiveTheSameTranslations) {
  const Catalogue list = build({{"en.all.json", R"([
      {"id": "title", "translation": "Hello", "description": "ignored"},
      {"id": "files", "translation": {"one": "one file", "other": "{{.Count}} files"}},
      {"id": "none", "translation": {}}])"}});
  const Catalogue map = build({{"en.all.json", R"({
      "title": {"other": "Hello"},
      "files": {"one": "one file", "other": "{{.Count}} files"},
      "none": {}})"}});
  for (const Catalogue* c : {&list, &map}) {
    const Translator t = c->Tfunc("en");
    ASSERT_TRUE(t.found());
    EXPECT_EQ(t("title"), "Hello");
    EXPECT_EQ(t("title", std::vector<Value>{1}), "Hello");  // a single text, whatever the count
    EXPECT_EQ(t("files", std::vector<Value>{1}), "one file");
    // 7 selects "other", whose template prints the count.
    EXPECT_EQ(t("files", std::vector<Value>{7}), "7 files");
    EXPECT_EQ(t("files"), "files");  // a plural translation without a count
    // An empty plural object has no text for any category, so the id comes back.
    EXPECT_EQ(t("none", std::vector<Value>{1}), "none");
    EXPECT_EQ(t("missing"), "missing");
  }
}

// fr is listed by LanguageTags yet found() is false, since it has no translations and no other
// language claims its tag.
TEST(AddTranslationFile, EmptyFileLoadsTheLanguageWithoutTranslations) {
  const Catalogue c =
      build({{"en.all.json", R"([{"id":"a","translation":"A"}])"}, {"fr.all.json", ""}});
  EXPECT_EQ(c.LanguageTags(), (std::vector<std::string>{"en", "fr"}));
  EXPECT_FALSE(c.Tfunc("fr").found());
  EXPECT_EQ(c.Tfunc("fr")("a"), "a");
}

// Both files resolve to the language de, so their entries merge in load order.
TEST(AddTranslationFile, LaterFilesOfOneLanguageMerge) {
  const Catalogue c = build({
      {"de.all.json", R"([
          {"id": "kept", "translation": "alt"},
          {"id": "replaced", "translation": "alt"},
          {"id": "plural", "translation": {"one": "eins", "other": "viele"}},
          {"id": "kind", "translation": "einfach"},
          {"id": "kind2", "translation": {"one": "eins", "other": "viele"}}])"},
      {"de.extra.all.json", R"([
          {"id": "kept", "translation": ""},
          {"id": "replaced", "translation": "neu"},
          {"id": "plural", "translation": {"one": "", "other": "mehrere"}},
          {"id": "kind", "translation": {"other": "mehrere"}},
          {"id": "kind2", "translation": "einfach"},
          {"id": "added", "translation": "dazu"}])"},
  });
  const Translator t = c.Tfunc("de");
  EXPECT_EQ(t("kept"), "alt");  // an empty later text does not replace
  EXPECT_EQ(t("replaced"), "neu");
  // The empty later "one" text keeps "eins", while the non-empty "other" replaces "viele".
  EXPECT_EQ(t("plural", std::vector<Value>{1}), "eins");
  EXPECT_EQ(t("plural", std::vector<Value>{2}), "mehrere");
  // A translation of the other kind replaces the earlier one whole.
  EXPECT_EQ(t("kind", std::vector<Value>{1}), "kind");
  // Count 1 gives the id because the replacing plural translation has only "other"; 2 falls into
  // that category.
  EXPECT_EQ(t("kind", std::vector<Value>{2}), "mehrere");
  // kind2 became a single text, which ignores the count.
  EXPECT_EQ(t("kind2", std::vector<Value>{1}), "einfach");
  EXPECT_EQ(t("added"), "dazu");
  // Two files, one language tag.
  EXPECT_EQ(c.LanguageTags(), std::vector<std::string>{"de"});
}

// Each loaded tag answers for itself and for its prefixes ending before a dash; a preference may
// name several languages, tried in order.
TEST(Tfunc, FallbackIndexByTagPrefix) {
  const Catalogue c = build({
      {"de.all.json", R"([{"id":"a","translation":"de"}])"},
      {"en-US.all.json", R"([{"id":"a","translation":"en-us"}])"},
      {"pt-BR.all.json", R"([{"id":"a","translation":"pt-br"}])"},
      {"zh-Hant-TW.all.json", R"([{"id":"a","translation":"zh-hant-tw"}])"},
  });
  // "zh" and "zh-hant" find zh-Hant-TW; "de-DE" and "en-GB" are not prefixes of any loaded tag;
  // "fr, de" skips fr, which is not loaded, and takes de.
  const struct {
    const char* preference;
    const char* want;  // "" when no language is found
  } cases[] = {
      {"de", "de"},
      {"de-DE", ""},  // a longer tag does not find a shorter one
      {"en", "en-us"},
      {"en-US", "en-us"},
      {"en_us", "en-us"},
      {"en-GB", ""},
      {"pt", "pt-br"},
      {"zh", "zh-hant-tw"},
      {"zh-hant", "zh-hant-tw"},
      {"zh-hans", ""},
      {"fr", ""},
      {"fr, de", "de"},
      {"xx;pt", "pt-br"},
      {" de", ""},  // a preference without separators is not trimmed
      {"", ""},
  };
  for (const auto& c2 : cases) {
    const Translator t = c.Tfunc(c2.preference);
    // An empty want means no language qualifies and the Translator returns the id.
    EXPECT_EQ(t.found(), *c2.want != '\0') << c2.preference;
    EXPECT_EQ(t("a"), *c2.want ? c2.want : "a") << c2.preference;
  }
}

// Both tags claim the prefix "pt"; pt-PT, loaded second, takes it, while the full tag pt-BR still
// finds its own set.
TEST(Tfunc, ALaterLanguageTakesOverASharedPrefix) {
  const Catalogue c = build({
      {"pt-BR.all.json", R"([{"id":"a","translation":"br"}])"},
      {"pt-PT.all.json", R"([{"id":"a","translation":"pt"}])"},
  });
  EXPECT_EQ(c.Tfunc("pt")("a"), "pt");
  EXPECT_EQ(c.Tfunc("pt-br")("a"), "br");
}

TEST(Tfunc, ALanguageLoadedItselfUsesItsOwnTranslations) {
  // de is loaded (empty), and de-AT, loaded later, claims the prefix de: de
  // has translations through the index, but its own set is the one used.
  const Catalogue c =
      build({{"de.all.json", ""}, {"de-AT.all.json", R"([{"id":"a","translation":"at"}])"}});
  // found() is true because the fallback entry for de, claimed by de-AT, has translations.
  const Translator t = c.Tfunc("de");
  EXPECT_TRUE(t.found());
  // Lookups still use de's own empty set, so the id comes back.
  EXPECT_EQ(t("a"), "a");
  EXPECT_EQ(c.Tfunc("de-at")("a"), "at");
}

// One English catalogue covers count and data handling, template failures and empty renderings.
TEST(Translator, CountsAndData) {
  const Catalogue c = build({{"en.all.json", R"([
      {"id": "files", "translation": "{{.Count}} files"},
      {"id": "greet", "translation": "Hello {{.Count}}"},
      {"id": "owner", "translation": {"one": "{{.Name}} has one file", "other": "{{.Name}} has {{.Count}} files"}},
      {"id": "name", "translation": "{{.Name}}"},
      {"id": "root", "translation": "[{{.}}]"},
      {"id": "bad", "translation": "{{index .Count 3}}"},
      {"id": "empty", "translation": "{{if .Count}}yes{{end}}"},
      {"id": "cats", "translation": {"one": "one cat", "other": "many cats"}}])"}});
  const Translator t = c.Tfunc("en");
  using V = std::vector<Value>;
  // An integer first argument is the count, and the template sees it as .Count.
  EXPECT_EQ(t("files", V{3}), "3 files");
  // A text is the count, not the data.
  EXPECT_EQ(t("greet", V{"Bob"}), "Hello Bob");
  EXPECT_EQ(t("cats", V{"Bob"}), "cats");  // no category for Bob: the id
  // The decimal text "1" selects "one"; "1.0" selects "other".
  EXPECT_EQ(t("cats", V{"1"}), "one cat");
  EXPECT_EQ(t("cats", V{"1.0"}), "many cats");
  // Minus one also selects "one".
  EXPECT_EQ(t("cats", V{-1}), "one cat");
  EXPECT_EQ(t("cats", V{1.0}), "cats");  // a float is data, so there is no count
  // Count and data: the data's members gain Count (replacing one it has).
  const Value ann(tmpl::Map{{"Name", "Ann"}, {"Count", 9}});
  // Count 1 overrides the data's Count 9 and selects "one".
  EXPECT_EQ(t("owner", V{1, ann}), "Ann has one file");
  EXPECT_EQ(t("owner", V{2, ann}), "Ann has 2 files");
  // Data without a count: its Count member is the count.
  EXPECT_EQ(t("owner", V{ann}), "Ann has 9 files");
  EXPECT_EQ(t("owner", V{Value(tmpl::Map{{"Name", "Ann"}, {"Count", 1}})}), "Ann has one file");
  // Data with no Count gives no category, so the plural translation yields the id.
  EXPECT_EQ(t("owner", V{Value(tmpl::Map{{"Name", "Ann"}})}), "owner");
  // Data that is not a map stays the root value without a count, and
  // gives way to a map holding only Count with one.
  EXPECT_EQ(t("root", V{Value(true)}), "[true]");
  // With a count, non-map data is dropped and the root is a map holding only Count.
  EXPECT_EQ(t("root", V{5, Value(true)}), "[map[Count:5]]");
  // That map has no Name, which the template prints as "<no value>", a non-empty result.
  EXPECT_EQ(t("name", V{5, Value(true)}), "<no value>");
  // A failing execution gives its message; an empty result gives the id.
  const std::string failed = t("bad", V{2});
  // The execution's error message, beginning with the template's name and line, is returned as the
  // text.
  EXPECT_TRUE(failed.starts_with("template: bad:1:")) << failed;
  // A count of 0 makes the if false, the rendering empty, and the result the id.
  EXPECT_EQ(t("empty", V{0}), "empty");
  EXPECT_EQ(t("empty", V{1}), "yes");
}

// Each language uses the rule of its code: ru tells one, few and many apart, and "pt" and "pt-br"
// both use the rule for code pt.
TEST(Translator, PluralRuleOfTheLanguageCode) {
  const Catalogue c = build({
      {"ru.all.json", R"({"n": {"one": "one", "few": "few", "many": "many", "other": "other"}})"},
      {"pt-BR.all.json", R"({"n": {"one": "one", "other": "other"}})"},
  });
  const Translator ru = c.Tfunc("ru");
  using V = std::vector<Value>;
  // 21 selects one, 22 few and 11 many, so the rule looks beyond the last digit.
  EXPECT_EQ(ru("n", V{21}), "one");
  EXPECT_EQ(ru("n", V{22}), "few");
  EXPECT_EQ(ru("n", V{11}), "many");
  // A fractional text count falls into "other" for ru.
  EXPECT_EQ(ru("n", V{"1.5"}), "other");
  EXPECT_EQ(c.Tfunc("pt")("n", V{0}), "one");  // pt: one for i = 0..1
  // For pt, "1.5" selects "one" and 2 selects "other".
  EXPECT_EQ(c.Tfunc("pt-br")("n", V{"1.5"}), "one");
  EXPECT_EQ(c.Tfunc("pt-br")("n", V{2}), "other");
}

}  // namespace
}  // namespace captcha::i18n
