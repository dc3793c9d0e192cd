// captcha: the human-check gate. This file holds the start-up sequence and
// nothing else.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/flags.h"
#include "events/events.h"
#include "asndb/ignore.h"
#include "config/values.h"
#include "gate/app.h"
#include "gate/asn.h"
#include "gate/cookie.h"
#include "gate/page.h"
#include "gate/verify.h"
#include "http/client.h"
#include "http/engine.h"
#include "http/server.h"
#include "i18n/locale.h"
#include "render/html_render.h"
#include "log/log.h"

// environ is read directly so that every environment entry, in its "NAME=value" form, reaches
// option resolution, not just the few variables looked up by name.
extern char** environ;

namespace {

using namespace captcha;

// Loops because write may take only part of the text; a call interrupted by a signal (EINTR) is
// retried, and any other error drops the rest without reporting it.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An unset variable and one set to the empty string both give the fallback, e.g.
// ASN_REFRESH_INTERVAL="" yields "1h".
std::string environment(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// One event loop per core, each run by its own thread from the start, so
// that outbound requests made during start-up progress too.
class EventLoops {
 public:
  // hardware_concurrency may report 0, so at least one loop is made; IO_THREADS overrides the
  // count, and atoi's 0 or a negative value is raised to 1 (IO_THREADS=abc gives one loop). The
  // work guards exist before any thread starts, so each run() waits for work instead of returning
  // on an empty queue.
  EventLoops() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    if (const char* v = std::getenv("IO_THREADS"); v && *v) n = std::max(1, std::atoi(v));
    for (unsigned i = 0; i < n; ++i) {
      loops_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(loops_.back()->get_executor());
    }
    // Each thread captures the raw io_context pointer, which its unique_ptr keeps alive until the
    // destructor has joined the thread.
    for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
  }
  // stop() makes run() return even though the guards still hold work. The join must come before
  // the members are destroyed. After join() threads_ is empty, so nothing is joined twice.
  ~EventLoops() {
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) t.join();
  }
  std::vector<boost::asio::io_context*> workers() const {
    std::vector<boost::asio::io_context*> out;
    for (auto& l : loops_) out.push_back(l.get());
    return out;
  }
  // The constructor always makes at least one loop, so front() is never taken on an empty vector.
  boost::asio::io_context& first() { return *loops_.front(); }
  // Because the guards keep run() alive, this blocks until the loops are stopped.
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Called before the loops start, so libcurl is initialised before any loop thread drives a
  // client request.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string program = argc > 0 ? argv[0] : "captcha";
  // argv[0] is left out; with argc 0 the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);

  // Options, then the derived directories.
  auto resolved = config::resolveOptions(args, env);
  // A failed option resolution prints its message, if any, then the usage text to stderr, and
  // exits with status 2.
  if (!resolved) {
    std::string text;
    if (!resolved.error().message.empty()) text = resolved.error().message + "\n";
    text += config::usageText(program);
    writeAll(STDERR_FILENO, text);
    return 2;
  }
  const config::Options& options = *resolved;
  log::SetTrace(options.trace);

  // 1. The version banner.
  if (options.version) {
    writeAll(STDOUT_FILENO, config::versionBanner());
    return 0;
  }

  EventLoops loops;
  http::HttpClient client(loops.first());

  // 2. The set of ignored ASNs. When it holds a number, the ASN database is
  // imported once now and refreshed in the background while serving.
  std::unique_ptr<gate::AsnFiltering> asn;
  if (!options.ignore_asns.empty()) {
    asndb::IgnoreSet ignored = asndb::parseIgnoreASNs(options.ignore_asns);
    if (!ignored.Empty()) {
      // An unparseable, zero or negative interval falls back to one hour.
      auto every = config::parseDuration(environment("ASN_REFRESH_INTERVAL", "1h"));
      auto started = gate::AsnFiltering::Start(
          std::move(ignored), gate::asnDownloadBase(), client,
          std::chrono::duration_cast<std::chrono::milliseconds>(
              every && every->count() > 0 ? *every : std::chrono::hours(1)));
      if (!started) {
        log::Write(started.error());
        // std::_Exit skips destructors, so the running loop threads are neither stopped nor joined
        // on this path.
        std::_Exit(1);
      }
      asn = std::move(*started);
    }
  }

  // 3. NATS and its supervision.
  auto events = events::startNATS(options);
  if (!events) {
    log::Write(events.error());
    std::_Exit(1);
  }

  gate::warnAboutCookieSecrets(options);
  // Only a warning: start-up continues with the default key.
  if (options.recaptcha_key == config::kDefaultRecaptchaKey) {
    log::Write(
        "warning: recaptcha-key is Google's published test key: every answer passes; set your "
        "own site key and secret for production\n");
  }
  // The verify URL can be overridden through RECAPTCHA_VERIFY_URL.
  gate::App app{options, client, **events,
                environment("RECAPTCHA_VERIFY_URL", "https://www.google.com/recaptcha/api/siteverify")};

  // 4. The engine with its access log and crash recovery.
  http::Engine engine([](std::string_view line) { writeAll(STDOUT_FILENO, line); });

  // 5. The locale middleware, over the catalogue loaded in step 7 (the
  // middleware only reads it while serving).
  auto catalogue = i18n::loadTranslationFiles(options.locales_dir);
  if (!catalogue) {
    log::Write(catalogue.error());
    std::_Exit(1);
  }
  // setDefaultLocale returns the locale list that the middleware below matches requests against.
  auto known_locales = i18n::setDefaultLocale(**catalogue);
  engine.use(i18n::setLocale(*catalogue, known_locales));

  // 6. The ASN middleware, only when the set holds a number.
  if (asn) engine.use(asn->middleware());

  // 8. The logo names.
  auto logos = gate::loadLogoNames(options.assets_dir);
  if (!logos) {
    log::Write(logos.error());
    std::_Exit(1);
  }
  app.logo_names = std::move(*logos);

  // 9. The page templates, with the translation function T.
  render::HTMLRender pages;
  pages.TemplatesDir = options.templates_dir;
  pages.Layout = "layout";
  pages.Ext = ".html";
  pages.TemplateFuncMap["T"] = i18n::templateFunction(*catalogue, options.default_locale);
  // The error carries its own exit status: status 2 prints a panic-style text to stderr, and any
  // other status goes through the log.
  if (auto loaded = pages.Init(); !loaded) {
    if (loaded.error().exit_status == 2) {
      writeAll(STDERR_FILENO, "panic: " + loaded.error().message + "\n\ngoroutine 1 [running]:\nmain.main()\n");
    } else {
      log::Printf("{}\n", loaded.error().message);
    }
    std::_Exit(loaded.error().exit_status);
  }
  // app keeps a pointer to pages, a local of main; it stays valid because main does not return
  // before loops.join().
  app.pages = &pages;
  // A request with no locale gives the empty string.
  app.locale_of = [](const http::Exchange& x) {
    return std::string(i18n::requestLocale(x).value_or(""));
  };
  app.translate = [](const http::Exchange& x, std::string_view id) { return i18n::translate(x, id); };

  // 10. The routes under the prefix.
  http::Group group(engine, options.url_prefix);
  group.Static("/assets", options.assets_dir);
  // The handlers capture app by reference, which holds for the same reason as pages above.
  group.GET("/", [&app](http::Exchange& x) { return gate::index(app, x); });
  group.POST("/ok", [&app](http::Exchange& x) { return gate::okPost(app, x); });

  // 11. Serve until the listener fails.
  http::ServerLimits limits;
  // An unparseable or non-positive HTTP_READ_TIMEOUT leaves the ServerLimits default in place.
  if (auto t = config::parseDuration(environment("HTTP_READ_TIMEOUT", "60s")); t && t->count() > 0) {
    limits.read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*t);
  }
  // The listen address is options.listen and options.port joined by ":".
  auto server =
      http::Server::listen(loops.workers(), options.listen + ":" + options.port, engine, limits);
  if (!server) {
    log::Printf("{}\n", server.error());
    std::_Exit(1);
  }
  log::Printf("Listening and serving HTTP on {}\n", (*server)->localAddress());
  (*server)->start([](std::string error) {
    // A listener failure ends the whole process with status 1.
    log::Printf("http: the listener failed: {}\n", error);
    std::_Exit(1);
  });
  // main blocks here; it reaches return 0 only after every loop thread has ended.
  loops.join();
  return 0;
}
