/*
 * Builds the service's localisation from one immutable catalogue: it loads every *.all.json file
 * of a directory, keeps a sorted set of the catalogue's tags, and makes the request middleware and
 * the template function T. The middleware precomputes one RequestLocale for "en" and one for each
 * two-byte known tag. It stores a pointer to the chosen record in each exchange, and requestLocale
 * and translate read that pointer back. T precomputes translate functions for the locale texts
 * pages commonly pass, and falls back to the default locale's translator. Both closures share
 * ownership of the catalogue and of their precomputed records.
 */
#include "i18n/locale.h"

#include <fmt/format.h>

#include <algorithm>

#include "render/glob.h"

namespace captcha::i18n {

std::expected<std::vector<std::string>, std::string> translationFiles(std::string_view localesDir) {
  // The pattern is plain concatenation, so glob characters in localesDir take part in matching.
  return render::glob(std::string(localesDir) + "/*.all.json");
}

std::expected<std::shared_ptr<const Catalogue>, std::string> loadTranslationFiles(
    std::string_view localesDir) {
  auto files = translationFiles(localesDir);
  if (!files) {
    return std::unexpected(
        fmt::format("Failed to load locale files from {}: {}\n", localesDir, files.error()));
  }
  auto catalogue = std::make_shared<Catalogue>();
  // The first file that fails stops loading, and the catalogue built so far is dropped, so callers
  // get either every file or an error.
  for (const std::string& path : *files) {
    if (auto loaded = catalogue->LoadTranslationFile(path); !loaded) {
      return std::unexpected(
          fmt::format("Failed to load translation {}: {}\n", path, loaded.error()));
    }
  }
  return catalogue;
}

KnownLocales::KnownLocales(std::vector<std::string> tags) : tags_(std::move(tags)) {
  // Sorting and deduplicating let contains binary-search and give tags() its byte order.
  std::sort(tags_.begin(), tags_.end());
  tags_.erase(std::unique(tags_.begin(), tags_.end()), tags_.end());
}

bool KnownLocales::contains(std::string_view tag) const {
  return std::binary_search(tags_.begin(), tags_.end(), tag);
}

std::shared_ptr<const KnownLocales> setDefaultLocale(const Catalogue& catalogue) {
  return std::make_shared<const KnownLocales>(catalogue.LanguageTags());
}

namespace {

// What the middleware works from, built once: a record for every locale it
// can choose.
struct LocaleChoices {
  std::shared_ptr<const Catalogue> catalogue;  // what the translators refer to
  std::vector<RequestLocale> known;            // the known locales of two bytes
  RequestLocale en;

  // Walks the comma-separated parts in order, ignoring q values, and compares only the first two
  // bytes of each part before any ";", case-sensitively and untrimmed. For example "fr-FR,
  // de;q=0.8" tries "fr", which is not known, then " d", which matches nothing, so en results. The
  // returned reference points into this object.
  const RequestLocale& choose(std::string_view header) const {
    while (!header.empty()) {
      const std::size_t comma = header.find(',');
      std::string_view part = header.substr(0, comma);
      header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
      part = part.substr(0, part.find(';'));
      // Parts shorter than two bytes are skipped, such as the empty part from ",," or a bare "d".
      if (part.size() < 2) continue;
      for (const RequestLocale& c : known) {
        // known is in the byte order of KnownLocales and has no repeated tags, so at most one
        // record can match and it is found by the first match.
        if (c.locale[0] == part[0] && c.locale[1] == part[1]) return c;
      }
    }
    // A missing header or no match gives the en record, even when the catalogue has no en
    // translations.
    return en;
  }
};

}  // namespace

http::Middleware setLocale(std::shared_ptr<const Catalogue> catalogue,
                           std::shared_ptr<const KnownLocales> known) {
  auto choices = std::make_shared<LocaleChoices>();
  // The en translator is the fallback for every known two-byte tag whose own translator is not
  // found, so an empty fr file gives locale fr with English texts.
  const Translator en = catalogue->Tfunc("en");
  choices->en = {"en", en};
  for (const std::string& tag : known->tags()) {
    // Only a tag of two bytes can equal the two bytes looked up.
    if (tag.size() != 2) continue;
    const Translator t = catalogue->Tfunc(tag);
    choices->known.push_back({tag, t.found() ? t : en});
  }
  choices->catalogue = std::move(catalogue);
  // The closure owns the choices through a shared pointer to const. The RequestLocale pointers it
  // stores therefore stay valid while any copy of the middleware lives, and concurrent requests
  // only read them.
  return [choices = std::shared_ptr<const LocaleChoices>(std::move(choices))](http::Exchange& x) {
    const RequestLocale* chosen = &choices->choose(x.request.headers.get("Accept-Language"));
    x.set(kLocaleKey, chosen);
  };
}

std::optional<std::string_view> requestLocale(const http::Exchange& exchange) {
  // The context holds a pointer to a record, and getAs yields a pointer to that stored pointer,
  // hence the double dereference.
  if (const auto* r = exchange.getAs<const RequestLocale*>(kLocaleKey)) return (*r)->locale;
  return std::nullopt;
}

std::string translate(const http::Exchange& exchange, std::string_view id,
                      std::span<const tmpl::Value> args) {
  if (const auto* r = exchange.getAs<const RequestLocale*>(kLocaleKey))
    return (*r)->translate(id, args);
  return std::string(id);
}

namespace {

// The translate functions T uses for given locale texts, with the fallback
// applied. Made once for the texts pages commonly pass (every loaded tag,
// "en" and the default locale), so that those calls skip reading the text.
class TranslatorTable {
 public:
  // The loaded tags, "en" and the default are merged, sorted and deduplicated so that get can
  // binary-search them. Each entry holds its own translator when one is found, else fallback_.
  TranslatorTable(const Catalogue& catalogue, std::string_view defaultLocale) {
    fallback_ = catalogue.Tfunc(defaultLocale);
    std::vector<std::string> texts = catalogue.LanguageTags();
    texts.emplace_back("en");
    texts.emplace_back(defaultLocale);
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    for (std::string& text : texts) {
      const Translator t = catalogue.Tfunc(text);
      entries_.emplace_back(std::move(text), t.found() ? t : fallback_);
    }
  }

  // A text outside the table, such as "fr" or "", is looked up in the catalogue on every call,
  // with the same fallback. fallback_ is the default locale's translator even when that one was
  // not found.
  Translator get(const Catalogue& catalogue, std::string_view locale) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), locale,
                                     [](const auto& e, std::string_view l) { return e.first < l; });
    if (it != entries_.end() && it->first == locale) return it->second;
    const Translator t = catalogue.Tfunc(locale);
    return t.found() ? t : fallback_;
  }

 private:
  Translator fallback_;
  std::vector<std::pair<std::string, Translator>> entries_;  // sorted by text
};

}  // namespace

tmpl::Function templateFunction(std::shared_ptr<const Catalogue> catalogue,
                                std::string_view defaultLocale) {
  auto table = std::make_shared<const TranslatorTable>(*catalogue, defaultLocale);
  // The catalogue never changes after start-up, so equal arguments give equal
  // texts: the executor may reuse the output of a call.
  return tmpl::PureFunction{[catalogue = std::move(catalogue), table = std::move(table)](
             std::span<const tmpl::Value> args) -> std::expected<tmpl::Value, std::string> {
    // Only the first two arguments are type-checked; the rest go to the translator unchanged, so
    // T("en", "files", 3) gives "3 files".
    if (args.size() < 2) {
      return std::unexpected(
          fmt::format("wrong number of args for T: want at least 2 got {}", args.size()));
    }
    for (int i = 0; i < 2; ++i) {
      if (!args[i].is_text()) {
        return std::unexpected(
            fmt::format("wrong type for value; expected string; got {}", args[i].TypeName()));
      }
    }
    const Translator t = table->get(*catalogue, args[0].AsString());
    return tmpl::Value(t(args[1].AsString(), args.subspan(2)));
  }};
}

}  // namespace captcha::i18n
