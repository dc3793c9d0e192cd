// Localisation of the service: loading the translations at start-up, the
// locale middleware that gives every request its locale and translate
// function, and the template function T.
//
// Start-up:
//
//   auto catalogue = i18n::loadTranslationFiles(options.locales_dir);
//   if (!catalogue) { log::Write(catalogue.error()); std::_Exit(1); }
//   auto known = i18n::setDefaultLocale(**catalogue);
//   engine.use(i18n::setLocale(*catalogue, known));
//   funcs["T"] = i18n::templateFunction(*catalogue, options.default_locale);
//
// In a handler:
//
//   std::string title = i18n::translate(exchange, "index_title");
//   std::string locale(i18n::requestLocale(exchange).value_or(options.default_locale));
//
// Everything made here is immutable and safe to use from many threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/engine.h"
#include "i18n/catalogue.h"
#include "tmpl/value.h"

namespace captcha::i18n {

/// What the locale middleware stores in the request context under
/// kLocaleKey, as a `const RequestLocale*`: the request's locale and the
/// translate function made for it (for "en" when the locale has no
/// translations). The records are made once, when the middleware is built,
/// one per locale it can choose; they are immutable and live as long as the
/// middleware. Read them through requestLocale() and translate().
struct RequestLocale {
  std::string locale;  // two bytes
  Translator translate;
};

/// Request-context key of the request's locale.
inline constexpr std::string_view kLocaleKey = "__locale";

/// The translation files of `localesDir`: the matches of the pattern
/// `localesDir` + "/*.all.json" (glob rules: not recursive, case-sensitive,
/// names beginning with "." included, directories too; glob characters in
/// `localesDir` itself take part in the pattern), in byte order of the names.
/// A directory that is missing or cannot be read has none. Error: the glob
/// matcher's for a malformed pattern.
std::expected<std::vector<std::string>, std::string> translationFiles(std::string_view localesDir);

/// Loads every translation file of `localesDir` into a new catalogue, in
/// the order of translationFiles. No files at all give an empty catalogue.
/// The error is the complete fatal log line:
///   "Failed to load locale files from DIR: ERROR\n" for a malformed pattern;
///   "Failed to load translation PATH: ERROR\n" for a file that cannot be
///   read or is refused (see Catalogue::AddTranslationFile).
std::expected<std::shared_ptr<const Catalogue>, std::string> loadTranslationFiles(
    std::string_view localesDir);

/// The set of the catalogue's language tags. Immutable once built.
class KnownLocales {
 public:
  explicit KnownLocales(std::vector<std::string> tags);
  bool contains(std::string_view tag) const;
  /// In byte order.
  const std::vector<std::string>& tags() const { return tags_; }

 private:
  std::vector<std::string> tags_;
};

/// The known locales: every language tag of the catalogue.
std::shared_ptr<const KnownLocales> setDefaultLocale(const Catalogue& catalogue);

/// The locale middleware. For each request it takes the first Accept-Language
/// value, splits it at ",", and takes from each part the text before its
/// first ";" (not trimmed); parts shorter than two bytes are skipped, and the
/// first part whose first two bytes are a known locale gives the locale.
/// Otherwise the locale is "en". The locale and its translate function are
/// stored under kLocaleKey (see RequestLocale). It never ends the request
/// and allocates nothing beyond the context entry. The middleware keeps the
/// catalogue alive.
http::Middleware setLocale(std::shared_ptr<const Catalogue> catalogue,
                           std::shared_ptr<const KnownLocales> known);

/// The request's locale as the middleware stored it; nullopt when the
/// middleware did not run. The view lives as long as the middleware.
std::optional<std::string_view> requestLocale(const http::Exchange& exchange);

/// Translates with the request's own translate function; without one (the
/// middleware did not run) the id comes back unchanged.
std::string translate(const http::Exchange& exchange, std::string_view id,
                      std::span<const tmpl::Value> args = {});

/// The template function T(locale, id, args...): translates `id` with a
/// translate function made for `locale`, or for `defaultLocale` when the
/// locale has no translations. Errors (the template's execution fails with
/// them): fewer than two arguments, or a locale or id that is not a text.
/// The function is a tmpl::PureFunction (the catalogue is immutable), so a
/// page's calls with text and number arguments are printed once per thread
/// and then reused.
tmpl::Function templateFunction(std::shared_ptr<const Catalogue> catalogue,
                                std::string_view defaultLocale);

}  // namespace captcha::i18n
