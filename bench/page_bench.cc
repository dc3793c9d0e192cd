// Cost of the challenge page per request, on the shipped example site:
// GET /?r=https://shop.example.com/cart with Accept-Language de.
//
//   BM_RenderIndexDe   the page data as the handler builds it, rendered into a
//                      fresh response (template execution, the 13 T calls,
//                      escaping, the body).
//   BM_IndexHandlerDe  the whole handler after the locale middleware: query,
//                      website, logo, the "index" event (no NATS), page data
//                      and rendering, run as the server runs it (a coroutine).
//
// Both check once that the German page came out. For instruction counts:
//   PAGE_BENCH_ITERATIONS=1000 valgrind --tool=callgrind build/bench/page_bench
// and divide the inclusive cost of each BM_ function by 1000.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/options.h"
#include "events/events.h"
#include "gate/app.h"
#include "gate/page.h"
#include "http/client.h"
#include "http/message.h"
#include "i18n/locale.h"
#include "render/html_render.h"

namespace {

using namespace captcha;

constexpr const char* kAcceptLanguage = "de-DE,de;q=0.9,en;q=0.8";
constexpr const char* kReferer = "https://shop.example.com/cart";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "page_bench: %s\n", why.c_str());
  std::exit(1);
}

// The site as main loads it: catalogue, locale middleware, logos, templates
// with T.
struct Site {
  config::Options options;
  boost::asio::io_context io;
  std::unique_ptr<http::HttpClient> client;
  events::NoEventSink events;
  std::shared_ptr<const i18n::Catalogue> catalogue;
  http::Middleware locale;
  render::HTMLRender pages;
  std::unique_ptr<gate::App> app;

  Site() {
    const std::string site = CAPTCHA_SOURCE_DIR "/site";
    auto loaded = i18n::loadTranslationFiles(site + "/locales");
    if (!loaded) die(loaded.error());
    catalogue = *loaded;
    locale = i18n::setLocale(catalogue, i18n::setDefaultLocale(*catalogue));

    pages.TemplatesDir = site + "/templates";
    pages.Layout = "layout";
    pages.Ext = ".html";
    pages.TemplateFuncMap["T"] = i18n::templateFunction(catalogue, options.default_locale);
    if (auto init = pages.Init(); !init) die(init.error().message);
    if (!pages.Templates.contains("index/index")) die("no page index/index");

    client = std::make_unique<http::HttpClient>(io);
    app = std::make_unique<gate::App>(
        gate::App{options, *client, events, "http://127.0.0.1:9/verify", {}, nullptr, {}, {}});
    auto logos = gate::loadLogoNames(site + "/assets");
    if (!logos) die(logos.error());
    app->logo_names = std::move(*logos);
    app->pages = &pages;
    app->locale_of = [](const http::Exchange& x) {
      return std::string(i18n::requestLocale(x).value_or(""));
    };
    app->translate = [](const http::Exchange& x, std::string_view id) {
      return i18n::translate(x, id);
    };
  }
};

Site& site() {
  static Site s;
  return s;
}

// The page data of the request, as the handler builds it.
tmpl::Value pageData(const Site& s) {
  return tmpl::Value(tmpl::Map{
      {"Locale", "de"},
      {"Title", s.catalogue->Tfunc("de")("index_title")},
      {"Website", "shop.example.com"},
      {"Referer", kReferer},
      {"Logo", gate::logoName(s.app->logo_names, "shop.example.com")},
      {"RecaptchaKey", s.options.recaptcha_key},
      {"Source", "127.0.0.1"},
      {"ForwardedFor", ""},
      {"RealIP", ""},
      {"URLPrefix", s.options.url_prefix},
  });
}

void checkGerman(benchmark::State& state, const http::Response& response) {
  if (response.status != 200 || response.body.find("<html lang=\"de\">") == std::string::npos ||
      response.body.find("Bitte bestätigen Sie") == std::string::npos) {
    state.SkipWithError("the German page did not come out");
  }
}

void BM_RenderIndexDe(benchmark::State& state) {
  Site& s = site();
  const tmpl::Value data = pageData(s);
  size_t bytes = 0;
  bool checked = false;
  for (auto _ : state) {
    http::Response response;
    render::renderHTML(response, 200, s.pages, "index/index", data);
    bytes = response.body.size();
    benchmark::DoNotOptimize(response.body.data());
    if (!checked) {
      checkGerman(state, response);
      checked = true;
    }
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_IndexHandlerDe(benchmark::State& state) {
  Site& s = site();
  http::Request request;
  request.method = "GET";
  request.target = std::string("/?r=") + kReferer;
  request.raw_query = std::string("r=") + kReferer;
  request.remote_addr = "127.0.0.1:40000";
  request.headers.add("Accept-Language", kAcceptLanguage);
  bool checked = false;
  for (auto _ : state) {
    http::Response response;
    http::Exchange x(request, response);
    s.locale(x);
    boost::asio::co_spawn(s.io, gate::index(*s.app, x), boost::asio::detached);
    s.io.restart();
    s.io.run();
    benchmark::DoNotOptimize(response.body.data());
    if (!checked) {
      checkGerman(state, response);
      checked = true;
    }
  }
}

}  // namespace

// PAGE_BENCH_ITERATIONS=N runs each benchmark exactly N times, once, so that
// an instruction count (valgrind --tool=callgrind) divides by a known number.
int main(int argc, char** argv) {
  const char* fixed = std::getenv("PAGE_BENCH_ITERATIONS");
  for (auto* b : {benchmark::RegisterBenchmark("BM_RenderIndexDe", BM_RenderIndexDe),
                  benchmark::RegisterBenchmark("BM_IndexHandlerDe", BM_IndexHandlerDe)}) {
    if (fixed != nullptr) b->Iterations(std::atoll(fixed));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
