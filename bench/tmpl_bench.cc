// Micro-benchmarks of the template language: rendering a prepared page of
// about 4 KB with ten inserted values (the challenge page's shape), a
// translation text in text mode, and building a set (start-up cost).
#include <benchmark/benchmark.h>

#include <string>

#include "tmpl/template.h"

namespace {

using captcha::tmpl::Map;
using captcha::tmpl::Mode;
using captcha::tmpl::Set;
using captcha::tmpl::StringSink;
using captcha::tmpl::Value;

// About 4 KB of markup in the layout and the page, plus the values.
std::string filler(int paragraphs) {
  // Each paragraph is 144 bytes, so the 23 used by the layout make up 3312 bytes of the page's
  // roughly 4 KB.
  std::string s;
  for (int i = 0; i < paragraphs; ++i)
    s += "<p class=\"note\">Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
         "incididunt ut labore et dolore magna aliqua.</p>\n";
  return s;
}

// Built once, being static. The layout gives "title" a default body through block and calls
// "content", which pageText defines.
const std::string& layoutText() {
  static const std::string t =
      "<!DOCTYPE html>\n<html lang=\"{{.Locale}}\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>{{block \"title\" .}}Check{{end}}</title>\n"
      "<link rel=\"stylesheet\" href=\"{{.Prefix}}/assets/style.css\">\n</head>\n<body>\n" +
      filler(14) + "{{template \"content\" .}}\n" + filler(9) + "</body>\n</html>\n";
  return t;
}

// Defines the two templates the layout refers to. Values appear in element text, attribute values,
// URLs and inside a script, so a render goes through all of these contexts.
const std::string& pageText() {
  static const std::string t =
      "{{define \"title\"}}{{.Title}}{{end}}"
      "{{define \"content\"}}<main>\n<img src=\"{{.Prefix}}/assets/logos/{{.Logo}}.png\" alt=\"{{.Title}}\">\n"
      "<form method=\"post\" action=\"{{.Prefix}}/ok\">\n"
      "<input type=\"hidden\" name=\"referer\" value=\"{{.Referer}}\">\n"
      "<div class=\"g-recaptcha\" data-sitekey=\"{{.SiteKey}}\" data-callback=\"done\"></div>\n"
      "</form>\n<p>{{.Message}}</p>\n"
      "<script>var target = {{.Target}}; var ip = \"{{.IP}}\";</script>\n</main>{{end}}";
  return t;
}

// Nine keys read by the templates, plus "Unused", which no template reads.
Value pageData() {
  return Value(Map{
      {"Locale", "en"},
      {"Title", "Are you human?"},
      {"Prefix", "/captcha"},
      {"Logo", "default"},
      {"Referer", "https://shop.example.com/cart?item=42&qty=1"},
      {"SiteKey", "6LeIxAcTAAAAAJcZVRqyHh71UMIEGNQ_MXjiZKhI"},
      {"Message", "Please confirm that you are not a robot & continue."},
      {"Target", "https://shop.example.com/cart?item=42&qty=1"},
      {"IP", "203.0.113.9"},
      {"Unused", "x"},
  });
}

// Parsing and escaping happen once, outside the timed loop, and the first failure skips the
// benchmark. The output buffer is reserved to 8 KB and cleared each iteration, so growth is not
// timed.
void BM_RenderPage(benchmark::State& state) {
  Set set("layout.html");
  if (!set.Parse("layout.html", layoutText()) || !set.Parse("index.html", pageText()) || !set.Escape()) {
    state.SkipWithError("template set failed");
    return;
  }
  Value data = pageData();
  StringSink out;
  out.out.reserve(8192);
  size_t bytes = 0;
  for (auto _ : state) {
    out.out.clear();
    if (!set.Execute(out, data)) {
      state.SkipWithError("execution failed");
      return;
    }
    bytes = out.out.size();
    benchmark::DoNotOptimize(out.out.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  // Bytes processed counts every iteration as the size of the last page.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderPage);

// The same page, rendered with the data built per request as the service
// does it (a map of ten strings).
void BM_RenderPageWithFreshData(benchmark::State& state) {
  Set set("layout.html");
  if (!set.Parse("layout.html", layoutText()) || !set.Parse("index.html", pageText()) || !set.Escape()) {
    state.SkipWithError("template set failed");
    return;
  }
  StringSink out;
  out.out.reserve(8192);
  for (auto _ : state) {
    out.out.clear();
    // Building the ten-string map inside the loop puts its allocation into every iteration, which
    // is the only difference from BM_RenderPage.
    Value data = pageData();
    if (!set.Execute(out, data)) {
      state.SkipWithError("execution failed");
      return;
    }
    benchmark::DoNotOptimize(out.out.data());
  }
}
BENCHMARK(BM_RenderPageWithFreshData);

void BM_TranslationText(benchmark::State& state) {
  // Text mode, the mode a translation string is rendered in. A failed Execute is not checked
  // inside the loop.
  Set set("msg", Mode::kText);
  if (!set.Parse("msg", "{{.Count}} files in {{.Name}}")) {
    state.SkipWithError("parse failed");
    return;
  }
  Value data(Map{{"Count", 3}, {"Name", "inbox"}});
  StringSink out;
  for (auto _ : state) {
    out.out.clear();
    (void)set.Execute(out, data);
    benchmark::DoNotOptimize(out.out.data());
  }
}
BENCHMARK(BM_TranslationText);

// Start-up cost: every iteration builds, parses and escapes a fresh set, and all results are
// ignored.
void BM_BuildAndEscapeSet(benchmark::State& state) {
  for (auto _ : state) {
    Set set("layout.html");
    (void)set.Parse("layout.html", layoutText());
    (void)set.Parse("index.html", pageText());
    (void)set.Escape();
  }
}
BENCHMARK(BM_BuildAndEscapeSet);

}  // namespace

BENCHMARK_MAIN();
