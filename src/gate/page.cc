/*
 * Serves the challenge page. loadLogoNames scans the assets once into a sorted list of logo names.
 * websiteOf turns the visitor's "r" query value into a bare host, and logoName picks the first
 * listed name that occurs inside that host. index does this for each request: it publishes an
 * "index" event, chooses locale, title and logo, and renders the page template with ten data keys.
 */
#include "gate/page.h"

#include <algorithm>
#include <chrono>

#include "gate/client_ip.h"
#include "gate/verify.h"
#include "log/log.h"
#include "net/path.h"
#include "net/url.h"
#include "render/glob.h"

namespace captcha::gate {

std::expected<std::vector<std::string>, std::string> loadLogoNames(const std::string& assets_dir) {
  const std::string pattern = net::joinPath(net::joinPath(assets_dir, "logos"), "*.png");
  auto matches = render::glob(pattern);
  if (!matches) return std::unexpected("Failed to scan logos in " + pattern + ": " + matches.error() + "\n");
  std::vector<std::string> names;
  for (const std::string& path : *matches) {
    // rfind gives npos for a path with no '/', and npos + 1 wraps to 0, so the whole path is kept.
    std::string base = path.substr(path.rfind('/') + 1);
    // Each ".png" is cut wherever it occurs, not only at the end. Searching again from the same
    // index catches a match that the erase joined up, so "a.png.png" becomes "a" and ".png"
    // becomes the empty name.
    for (auto at = base.find(".png"); at != std::string::npos; at = base.find(".png", at)) {
      base.erase(at, 4);
    }
    names.push_back(std::move(base));
  }
  // The first name in byte order wins: acme comes before acme-shop, although
  // their file names sort the other way round ("-" is below ".").
  std::stable_sort(names.begin(), names.end());
  return names;
}

std::string logoName(const std::vector<std::string>& names, std::string_view website) {
  for (const std::string& name : names) {
    // This is a plain, case-sensitive substring match. The first sorted name wins, and an empty
    // name (from a file called ".png") matches every website, including an empty one.
    if (website.find(name) != std::string_view::npos) return name;
  }
  return "quorvane";
}

std::string websiteOf(std::string_view r) {
  if (r.empty()) return "";
  auto ref = net::parseURLRef(r);
  if (!ref) {
    log::Printf("Failed to parse URI {}: {}\n", r, ref.error());
    return "";
  }
  return net::hostWithoutPort(ref->host);
}

http::Task index(const App& app, http::Exchange& x) {
  const net::Address client = determineIP(x, app.options);
  const std::string r(x.query("r"));
  const std::string website = websiteOf(r);
  // Source is the host of the TCP peer, while client comes from determineIP and goes into the
  // event.
  const std::string source(remoteHost(x.request.remote_addr));

  events::CaptchaLog event;
  event.IP = client.String();
  event.CreatedAt = unixSeconds(std::chrono::system_clock::now());
  event.Status = "index";
  event.URL = r;
  (void)app.events.logCaptchaCall(event);

  // locale_of and translate are optional hooks. Without them, or when the locale comes back empty,
  // the configured default locale is used; without translate the title is the bare key
  // "index_title".
  std::string locale = app.locale_of ? app.locale_of(x) : std::string();
  if (locale.empty()) locale = app.options.default_locale;
  std::string logo = logoName(app.logo_names, website);
  // Entered in key order at the end, each value moved in: no search, no
  // second copy.
  tmpl::Map data;
  auto put = [&data](std::string_view key, tmpl::Value value) {
    data.emplace_hint(data.end(), key, std::move(value));
  };
  put("ForwardedFor", std::string(x.request.headers.get("X-Forwarded-For")));
  put("Locale", std::move(locale));
  put("Logo", std::move(logo));
  // RealIP is always sent empty.
  put("RealIP", "");
  put("RecaptchaKey", app.options.recaptcha_key);
  put("Referer", r);
  put("Source", source);
  put("Title", app.translate ? app.translate(x, "index_title") : std::string("index_title"));
  put("URLPrefix", app.options.url_prefix);
  put("Website", website);
  render::renderHTML(x.response, 200, *app.pages, "index/index", tmpl::Value(std::move(data)));
  co_return;
}

}  // namespace captcha::gate
