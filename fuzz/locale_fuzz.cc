// libFuzzer target for Accept-Language: the locale middleware over the
// shipped example site's translations, with arbitrary header lines; the
// chosen locale is checked against the header's rule, and the translate
// functions and the template function T run with arbitrary ids, counts and
// data.
//
// Input layout: ACCEPT-LANGUAGE "\0" ID "\0" COUNT "\0" WEBSITE "\0" LINE...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "i18n/locale.h"

namespace {

using captcha::tmpl::Map;
using captcha::tmpl::Value;

struct Site {
  std::shared_ptr<const captcha::i18n::Catalogue> catalogue;
  std::shared_ptr<const captcha::i18n::KnownLocales> known;
  captcha::http::Middleware middleware;
  captcha::tmpl::Function t;
};
const Site* site = nullptr;

// The rule: the first part of the first line (split at ",", cut at ";")
// whose first two bytes are a known locale of two bytes; else "en".
std::string expectedLocale(std::string_view line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] != ',') continue;
    std::string_view part = line.substr(start, i - start);
    start = i + 1;
    part = part.substr(0, part.find(';'));
    if (part.size() < 2) continue;
    for (const std::string& tag : site->known->tags()) {
      if (tag.size() == 2 && part.substr(0, 2) == tag) return tag;
    }
  }
  return "en";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto catalogue = captcha::i18n::loadTranslationFiles(CAPTCHA_SOURCE_DIR "/site/locales");
  if (!catalogue || (*catalogue)->LanguageTags().size() < 2) {
    std::fprintf(stderr, "locale_fuzz: cannot load %s/site/locales\n", CAPTCHA_SOURCE_DIR);
    std::abort();
  }
  auto known = captcha::i18n::setDefaultLocale(**catalogue);
  site = new Site{*catalogue, known, captcha::i18n::setLocale(*catalogue, known),
                  captcha::i18n::templateFunction(*catalogue, "en")};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = captcha::fuzz::splitNul(captcha::fuzz::text(data, size));
  const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };

  captcha::http::Request request;
  captcha::http::Response response;
  request.headers.add("Accept-Language", part(0));
  for (std::size_t i = 4; i < parts.size(); ++i) request.headers.add("Accept-Language", parts[i]);
  captcha::http::Exchange exchange(request, response);
  site->middleware(exchange);
  FUZZ_CHECK(!exchange.aborted);
  const auto locale = captcha::i18n::requestLocale(exchange);
  FUZZ_CHECK(locale.has_value());
  FUZZ_CHECK(*locale == expectedLocale(part(0)));

  // Every shipped page text is translated for every chosen locale.
  FUZZ_CHECK(captcha::i18n::translate(exchange, "index_title") != "index_title");

  // Arbitrary ids, counts (integer and text) and data.
  const Value website(part(3));
  const Value count_text(part(2));
  const Value count_int(static_cast<std::int64_t>(part(2).size()) - 3);
  const Map with_site{{"Website", website}};
  for (std::string_view id : {part(1), std::string_view("solved_redirect"), std::string_view("lead_site")}) {
    (void)captcha::i18n::translate(exchange, id);
    (void)captcha::i18n::translate(exchange, id, std::vector<Value>{count_text});
    (void)captcha::i18n::translate(exchange, id, std::vector<Value>{count_int, Value(with_site)});
    (void)captcha::i18n::translate(exchange, id, std::vector<Value>{Value(with_site)});
    // T with the header text itself as the locale.
    const auto r = site->t(std::vector<Value>{Value(part(0)), Value(id), count_text});
    FUZZ_CHECK(r.has_value());
  }
  FUZZ_CHECK(!site->t(std::vector<Value>{Value(part(0))}).has_value());
  return 0;
}
