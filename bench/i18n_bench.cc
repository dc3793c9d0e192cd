// Cost of localisation per request: the locale middleware and T calls, over
// the translations of the shipped example site.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "http/message.h"
#include "i18n/locale.h"

namespace {

using namespace captcha;

struct Fixture {
  std::shared_ptr<const i18n::Catalogue> catalogue;
  http::Middleware middleware;
  tmpl::Function T;

  Fixture() {
    auto loaded = i18n::loadTranslationFiles(CAPTCHA_SOURCE_DIR "/site/locales");
    if (!loaded || (*loaded)->LanguageTags().empty()) {
      std::fprintf(stderr, "cannot load the example translations: %s\n",
                   loaded ? "none found" : loaded.error().c_str());
      std::exit(1);
    }
    catalogue = *loaded;
    middleware = i18n::setLocale(catalogue, i18n::setDefaultLocale(*catalogue));
    T = i18n::templateFunction(catalogue, "en");
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

constexpr const char* kHeader = "de-DE,de;q=0.9,en;q=0.8";

// The middleware alone, on a fresh exchange per request.
void BM_SetLocale(benchmark::State& state) {
  const Fixture& f = fixture();
  http::Request request;
  request.headers.add("Accept-Language", kHeader);
  http::Response response;
  for (auto _ : state) {
    http::Exchange x(request, response);
    f.middleware(x);
    benchmark::DoNotOptimize(i18n::requestLocale(x));
  }
}
BENCHMARK(BM_SetLocale);

// The middleware plus one T call with the request's locale: what a page
// with one translated text costs.
void BM_SetLocalePlusT(benchmark::State& state) {
  const Fixture& f = fixture();
  http::Request request;
  request.headers.add("Accept-Language", kHeader);
  http::Response response;
  for (auto _ : state) {
    http::Exchange x(request, response);
    f.middleware(x);
    const tmpl::Value args[] = {tmpl::Value(*i18n::requestLocale(x)), tmpl::Value("index_title")};
    auto text = f.T(args);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SetLocalePlusT);

// The middleware plus the request's own translate function (the title).
void BM_SetLocalePlusTranslate(benchmark::State& state) {
  const Fixture& f = fixture();
  http::Request request;
  request.headers.add("Accept-Language", kHeader);
  http::Response response;
  for (auto _ : state) {
    http::Exchange x(request, response);
    f.middleware(x);
    std::string title = i18n::translate(x, "index_title");
    benchmark::DoNotOptimize(title);
  }
}
BENCHMARK(BM_SetLocalePlusTranslate);

// T calls of their own: a plain text, a plural text with an integer count
// (a template execution), and a decimal-text count (formatted by ICU).
void BM_T(benchmark::State& state, std::vector<tmpl::Value> args) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto text = f.T(args);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK_CAPTURE(BM_T, plain, {"de", "index_title"});
BENCHMARK_CAPTURE(BM_T, integer_count, {"ru", "solved_redirect", 2});
BENCHMARK_CAPTURE(BM_T, decimal_count, {"ru", "solved_redirect", "1.5"});
BENCHMARK_CAPTURE(BM_T, default_locale_fallback, {"xx", "index_title"});

}  // namespace

BENCHMARK_MAIN();
