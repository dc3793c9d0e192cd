/*
 * Tests the localisation layer against real temporary directories. It covers file listing and
 * loading with their fatal messages, the Accept-Language middleware, T and its fallbacks, the
 * example site's locale files, and concurrent use. The LocalesDir fixture makes a unique directory
 * with a locales subdirectory, and each test writes the *.all.json files it needs before loading.
 * Middleware cases go through runMiddleware, which builds a fresh exchange and reports the stored
 * locale and the translated index_title.
 */
#include "i18n/locale.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tmpl/template.h"

namespace captcha::i18n {
namespace {

namespace fs = std::filesystem;

// A temporary locales directory, removed at the end of the test.
class LocalesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "i18n-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates a unique directory, so concurrent runs do
    // not share files.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ + "/locales";
    fs::create_directory(dir_);
  }
  // Removing the root also removes anything a test made beside the locales directory.
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& name, std::string_view contents) {
    // Binary mode writes the contents byte for byte. The temporary stream is flushed and closed at
    // the end of the statement, before any load.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << contents;
  }

  std::shared_ptr<const Catalogue> load() {
    auto c = loadTranslationFiles(dir_);
    EXPECT_TRUE(c) << c.error();
    // An empty catalogue lets the test go on past the failed expectation instead of dereferencing
    // an error.
    return c ? *c : std::make_shared<const Catalogue>();
  }

  std::string root_, dir_;
};

TEST_F(LocalesDir, ListsTranslationFilesInByteOrder) {
  // Names matching *.all.json are mixed with near misses: a .json without .all, a .bak suffix, and
  // an upper-case ALL, which the case-sensitive glob leaves out.
  for (const char* name : {"de.extra.all.json", "de.all.json", ".de.all.json", "Z.all.json",
                           ".all.json", "de.json", "de.all.json.bak", "de.ALL.json"}) {
    write(name, "");
  }
  fs::create_directory(dir_ + "/sub.all.json");
  std::vector<std::string> want;
  // Byte order puts "." before "Z" and "Z" before lower-case "d", and the directory sub.all.json
  // matches too.
  for (const char* name : {".all.json", ".de.all.json", "Z.all.json", "de.all.json",
                           "de.extra.all.json", "sub.all.json"}) {
    want.push_back(dir_ + "/" + name);
  }
  EXPECT_EQ(translationFiles(dir_), want);
  // A missing directory is not an error; it just has no files.
  EXPECT_EQ(translationFiles(root_ + "/missing"), std::vector<std::string>{});
}

TEST_F(LocalesDir, GlobCharactersInTheDirectoryArePartOfThePattern) {
  // A directory path with an unbalanced "[" is a malformed pattern.
  const std::string bracket = root_ + "/a[b";
  fs::create_directory(bracket);
  auto loaded = loadTranslationFiles(bracket);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "Failed to load locale files from " + bracket + ": syntax error in pattern\n");

  // "*" in the directory path matches directories.
  write("de.all.json", R"([{"id":"a","translation":"A"}])");
  // root_/loc* matches the locales directory, so the de file written there loads.
  auto star = loadTranslationFiles(root_ + "/loc*");
  ASSERT_TRUE(star) << star.error();
  EXPECT_EQ((*star)->LanguageTags(), std::vector<std::string>{"de"});
}

TEST_F(LocalesDir, NoFilesGiveAnEmptyCatalogue) {
  auto c = load();
  EXPECT_TRUE(c->LanguageTags().empty());
  auto missing = loadTranslationFiles(root_ + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->LanguageTags().empty());
}

TEST_F(LocalesDir, FatalMessages) {
  const struct {
    const char* name;
    const char* contents;
    std::string want;  // after "Failed to load translation DIR/NAME: "
  } cases[] = {
      {"de.all.json", "  \t",
       "failed to unmarshal DIR/de.all.json: incomplete JSON at line 1, column 4"},
      {"de.all.json", "\n[{\"id\": \"index_title\", \"translation\": \"Titel\"}]",
       "failed to unmarshal DIR/de.all.json: the top-level value is array, not an object"},
      {"de.all.json", R"({"index_title": {"one": "Titel"}})",
       "unable to parse translation #0 because missing \"translation\" key\n"
       "map[index_title:map[one:Titel]]"},
      {"xx.all.json", "", "no language found in \"xx.all.json\""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh directory holding an empty en file, which loads without error,
    // plus the case's file, so only the case's file can fail.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write("en.all.json", "");
    write(c.name, c.contents);
    auto loaded = loadTranslationFiles(dir_);
    ASSERT_FALSE(loaded) << c.contents;
    std::string want = c.want;
    // The directory path differs per run, so it is spliced into the expected text where DIR
    // appears.
    if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir_);
    EXPECT_EQ(loaded.error(),
              "Failed to load translation " + dir_ + "/" + c.name + ": " + want + "\n");
  }
}

TEST_F(LocalesDir, UnreadableEntryIsFatal) {
  // A directory named like a translation file matches the glob but cannot be read, which is fatal.
  fs::create_directory(dir_ + "/de.all.json");
  auto loaded = loadTranslationFiles(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Failed to load translation " + dir_ + "/de.all.json: read " + dir_ +
                                "/de.all.json: Is a directory\n");
}

TEST_F(LocalesDir, TwoFilesOfOneLanguage) {
  // de.extra.all.json loads after de.all.json. Its "a" replaces the first text, while its empty
  // translation for "b" leaves the earlier one, as the checks below show.
  write("de.all.json", R"([{"id":"a","translation":"erste"},{"id":"b","translation":"erste"}])");
  write("de.extra.all.json", R"([{"id":"a","translation":"zweite"},{"id":"b","translation":""}])");
  auto c = load();
  EXPECT_EQ(c->LanguageTags(), std::vector<std::string>{"de"});
  EXPECT_EQ(c->Tfunc("de")("a"), "zweite");
  EXPECT_EQ(c->Tfunc("de")("b"), "erste");
}

// Runs the middleware over a request with the given Accept-Language lines.
struct Outcome {
  std::string locale;
  std::string title;
};
// Each call makes a fresh request with one Accept-Language header per line. The middleware must
// not abort and must store a locale, and "?" marks a missing one.
Outcome runMiddleware(const http::Middleware& m, std::vector<std::string> lines) {
  http::Request request;
  http::Response response;
  for (const std::string& line : lines) request.headers.add("Accept-Language", line);
  http::Exchange x(request, response);
  m(x);
  EXPECT_FALSE(x.aborted);
  auto locale = requestLocale(x);
  EXPECT_TRUE(locale.has_value());
  return {std::string(locale.value_or("?")), translate(x, "index_title")};
}

http::Middleware middlewareFor(const std::shared_ptr<const Catalogue>& c) {
  return setLocale(c, setDefaultLocale(*c));
}

TEST_F(LocalesDir, AcceptLanguage) {
  write("en.all.json", R"([{"id":"index_title","translation":"Human check"}])");
  write("de.all.json", R"([{"id":"index_title","translation":"Menschen-Check"}])");
  const http::Middleware m = middlewareFor(load());
  // "en;q=0.1,de;q=0.9" picks en because order, not q, decides. "dex" picks de by its first two
  // bytes, and "DE" matches nothing because the comparison is case-sensitive.
  const struct {
    std::vector<std::string> lines;
    const char* locale;
  } cases[] = {
      {{"de-DE,de;q=0.9,en;q=0.8"}, "de"},
      {{"fr-FR, de;q=0.8"}, "en"},  // " d" is not a known locale
      {{"en;q=0.1,de;q=0.9"}, "en"},
      {{"DE"}, "en"},
      {{"*"}, "en"},
      {{",de"}, "de"},
      {{"d,de"}, "de"},
      {{"d;de"}, "en"},  // "d" before the ";" is too short
      {{"dex"}, "de"},
      {{"fr,,de;q=0.5"}, "de"},
      {{""}, "en"},
      {{}, "en"},
      {{"fr", "de"}, "en"},  // only the first line counts
  };
  for (const auto& c : cases) {
    const Outcome r = runMiddleware(m, c.lines);
    EXPECT_EQ(r.locale, c.locale) << (c.lines.empty() ? "(none)" : c.lines.front());
    // The title shows that the chosen record also carries the matching translator.
    EXPECT_EQ(r.title, r.locale == "de" ? "Menschen-Check" : "Human check");
  }
}

TEST_F(LocalesDir, NoTranslationsAtAll) {
  const http::Middleware m = middlewareFor(load());
  // With no files no tag is known and the en translator finds nothing, so the id comes back.
  const Outcome r = runMiddleware(m, {"de-DE,de"});
  EXPECT_EQ(r.locale, "en");
  EXPECT_EQ(r.title, "index_title");
}

TEST_F(LocalesDir, OnlyEnUS) {
  write("en-US.all.json", R"([{"id":"index_title","translation":"Human check, US"}])");
  auto c = load();
  const auto known = setDefaultLocale(*c);
  // en-US becomes the tag en-us, which is not two bytes and is never chosen. Every header lands on
  // en, whose translator on this catalogue still yields the en-us text, as the title checks below
  // show.
  EXPECT_EQ(known->tags(), std::vector<std::string>{"en-us"});
  const http::Middleware m = setLocale(c, known);
  for (const char* header : {"en-US", "en", "en-us"}) {
    const Outcome r = runMiddleware(m, {header});
    EXPECT_EQ(r.locale, "en") << header;
    EXPECT_EQ(r.title, "Human check, US") << header;
  }
}

TEST_F(LocalesDir, EmptyFrenchFileGivesLocaleFrWithEnglishTexts) {
  write("en.all.json", R"([{"id":"index_title","translation":"Human check"}])");
  write("fr.all.json", "");
  auto c = load();
  // An empty file still registers its tag, so fr is known and chosen; its translator finds
  // nothing, so the middleware pairs it with en's.
  EXPECT_TRUE(setDefaultLocale(*c)->contains("fr"));
  const Outcome r = runMiddleware(middlewareFor(c), {"fr-FR,fr;q=0.9"});
  EXPECT_EQ(r.locale, "fr");
  EXPECT_EQ(r.title, "Human check");
}

TEST(Translate, WithoutTheMiddlewareGivesTheId) {
  http::Request request;
  http::Response response;
  http::Exchange x(request, response);
  EXPECT_EQ(requestLocale(x), std::nullopt);
  EXPECT_EQ(translate(x, "index_title"), "index_title");
}

class TemplateFunction : public LocalesDir {
 protected:
  void SetUp() override {
    LocalesDir::SetUp();
    write("en.all.json", R"([
        {"id": "index_title", "translation": "<b>Human</b> check"},
        {"id": "greet", "translation": "Hello {{.Count}}"},
        {"id": "files", "translation": "{{.Count}} files"}])");
    write("de.all.json", R"([{"id": "index_title", "translation": "Menschen-Check"}])");
    catalogue_ = load();
  }

  std::string call(const tmpl::Function& f, std::vector<tmpl::Value> args) {
    auto r = f(args);
    if (!r) return "error: " + r.error();
    return r->AsString();
  }

  std::shared_ptr<const Catalogue> catalogue_;
};

TEST_F(TemplateFunction, CallsAndFallback) {
  // The default de is the fallback for any locale without translations, including the empty text.
  const tmpl::Function T = templateFunction(catalogue_, "de");
  EXPECT_EQ(call(T, {"en", "index_title"}), "<b>Human</b> check");
  EXPECT_EQ(call(T, {"de", "index_title"}), "Menschen-Check");
  // A locale without translations falls back to the default locale.
  EXPECT_EQ(call(T, {"fr", "index_title"}), "Menschen-Check");
  EXPECT_EQ(call(T, {"", "index_title"}), "Menschen-Check");
  EXPECT_EQ(call(T, {"en", "greet", "Bob"}), "Hello Bob");
  EXPECT_EQ(call(T, {"en", "files", 3}), "3 files");
  // An unknown id comes back unchanged rather than as an error.
  EXPECT_EQ(call(T, {"en", "missing", 3}), "missing");
  EXPECT_EQ(call(T, {"en"}), "error: wrong number of args for T: want at least 2 got 1");
  EXPECT_EQ(call(T, {"en", 3}), "error: wrong type for value; expected string; got int");

  // A default locale without translations leaves ids as they are.
  const tmpl::Function T2 = templateFunction(catalogue_, "fr");
  // With default fr, which has no translations, the fallback finds nothing and ids come back as
  // they are.
  EXPECT_EQ(call(T2, {"fr", "index_title"}), "index_title");
}

TEST_F(TemplateFunction, PagesEscapeWhatTGives) {
  tmpl::Set page("layout.html");
  page.AddFuncs({{"T", templateFunction(catalogue_, "en")}});
  ASSERT_TRUE(
      page.Parse("layout.html", R"(<h1>{{T .Locale "index_title"}}</h1>{{T .Locale "files" 3}})"));
  tmpl::StringSink out;
  ASSERT_TRUE(page.Execute(out, tmpl::Map{{"Locale", "en"}}));
  // T returns plain text, and the page escapes it on output, so the <b> in the en text is printed
  // as entities.
  EXPECT_EQ(out.out, "<h1>&lt;b&gt;Human&lt;/b&gt; check</h1>3 files");
}

}  // namespace
}  // namespace captcha::i18n

namespace captcha::i18n {
namespace {

TEST(ExampleSite, LoadsAndTranslatesEveryLanguage) {
  // CAPTCHA_SOURCE_DIR is a build-time macro for the source tree, so this reads the files under
  // site/locales there.
  auto loaded = loadTranslationFiles(CAPTCHA_SOURCE_DIR "/site/locales");
  ASSERT_TRUE(loaded) << loaded.error();
  const auto& catalogue = *loaded;
  const auto known = setDefaultLocale(*catalogue);
  ASSERT_FALSE(known->tags().empty());
  const tmpl::Function T = templateFunction(catalogue, "en");
  const tmpl::Value page(tmpl::Map{{"Website", "shop.example"}});
  // Every tag must translate index_title, put the page's Website into lead_site, and put the count
  // into solved_redirect for 1, 2 and 5, which fall into different plural forms in many languages.
  for (const std::string& tag : known->tags()) {
    SCOPED_TRACE(tag);
    const Translator t = catalogue->Tfunc(tag);
    ASSERT_TRUE(t.found());
    EXPECT_NE(t("index_title"), "index_title");
    const std::vector<tmpl::Value> args = {tag, "lead_site", page};
    auto lead = T(args);
    ASSERT_TRUE(lead);
    EXPECT_NE(lead->AsString().find("shop.example"), std::string::npos) << lead->AsString();
    for (int n : {1, 2, 5}) {
      const std::vector<tmpl::Value> counted = {tag, "solved_redirect", n};
      auto text = T(counted);
      ASSERT_TRUE(text);
      EXPECT_NE(text->AsString().find(std::to_string(n)), std::string::npos) << text->AsString();
    }
  }
}

// The Russian plural of "files" by hand: one for 1, 21, 31, ...; few for 2-4,
// 22-24, ...; many for the rest of the integers.
std::string russianFiles(int k) {
  // 21 gives one (21 % 10 is 1, 21 % 100 is 21), 11 and 13 give many (inside 11 to 14), 23 gives
  // few, and 0 gives many.
  if (k % 10 == 1 && k % 100 != 11) return " файл";
  if (k % 10 >= 2 && k % 10 <= 4 && (k % 100 < 12 || k % 100 > 14)) return " файла";
  return " файлов";
}

// Many requests at once share the catalogue, the middleware and T; each gets
// the texts of its own locale.
TEST(Concurrency, RequestsTranslateInParallel) {
  Catalogue c;
  ASSERT_TRUE(c.AddTranslationFile("en.all.json", R"([
      {"id":"index_title","translation":"Human check"},
      {"id":"n","translation":{"one":"{{.Count}} file","other":"{{.Count}} files"}}])"));
  ASSERT_TRUE(c.AddTranslationFile("ru.all.json", R"([
      {"id":"index_title","translation":"Проверка"},
      {"id":"n","translation":{"one":"{{.Count}} файл","few":"{{.Count}} файла","many":"{{.Count}} файлов","other":"{{.Count}} файла"}}])"));
  // The catalogue becomes const before it is shared, matching the immutability the middleware and
  // T depend on.
  auto catalogue = std::make_shared<const Catalogue>(std::move(c));
  const http::Middleware m = setLocale(catalogue, setDefaultLocale(*catalogue));
  const tmpl::Function T = templateFunction(catalogue, "en");

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four threads alternate English and Russian headers with 500 requests each; k runs from 0 to
  // 499, so every Russian plural form occurs.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const bool ru = i % 2 == 1;
      for (int k = 0; k < 500; ++k) {
        http::Request request;
        http::Response response;
        request.headers.add("Accept-Language", ru ? "ru-RU,ru" : "en-GB,en");
        http::Exchange x(request, response);
        m(x);
        const std::string locale(requestLocale(x).value_or(""));
        const std::vector<tmpl::Value> args = {locale, "n", k};
        auto text = T(args);
        const std::string want = std::to_string(k) + (ru       ? russianFiles(k)
                                                      : k == 1 ? " file"
                                                               : " files");
        // Mismatches are counted atomically instead of asserted inside threads. The locale, the
        // middleware's translation and T's plural text must all match for every k.
        if (locale != (ru ? "ru" : "en") ||
            translate(x, "index_title") != (ru ? "Проверка" : "Human check") || !text ||
            text->AsString() != want) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace captcha::i18n
