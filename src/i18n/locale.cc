#include "i18n/locale.h"

#include <dirent.h>

#include <algorithm>
#include <fmt/format.h>

#include "net/path.h"

namespace captcha::i18n {

std::vector<std::string> translationFiles(std::string_view localesDir) {
  constexpr std::string_view kSuffix = ".all.json";
  std::vector<std::string> names;
  const std::string dir(localesDir);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() >= kSuffix.size() && name.ends_with(kSuffix)) names.emplace_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(net::joinPath(localesDir, name));
  return paths;
}

std::expected<std::shared_ptr<const Catalogue>, std::string> loadTranslationFiles(
    std::string_view localesDir) {
  auto catalogue = std::make_shared<Catalogue>();
  for (const std::string& path : translationFiles(localesDir)) {
    if (auto loaded = catalogue->LoadTranslationFile(path); !loaded) {
      return std::unexpected(fmt::format("Failed to load translation {}: {}\n", path, loaded.error()));
    }
  }
  return catalogue;
}

KnownLocales::KnownLocales(std::vector<std::string> tags) : tags_(std::move(tags)) {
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

// What the middleware works from, built once: every locale it can choose,
// with the translate function that locale gets.
struct LocaleChoices {
  struct Choice {
    std::string locale;
    Translator translate;
  };
  std::shared_ptr<const Catalogue> catalogue;  // what the translators refer to
  std::vector<Choice> known;                   // the known locales of two bytes
  Choice en;

  const Choice& choose(std::string_view header) const {
    while (!header.empty()) {
      const std::size_t comma = header.find(',');
      std::string_view part = header.substr(0, comma);
      header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
      part = part.substr(0, part.find(';'));
      if (part.size() < 2) continue;
      for (const Choice& c : known) {
        if (c.locale[0] == part[0] && c.locale[1] == part[1]) return c;
      }
    }
    return en;
  }
};

}  // namespace

http::Middleware setLocale(std::shared_ptr<const Catalogue> catalogue,
                           std::shared_ptr<const KnownLocales> known) {
  auto choices = std::make_shared<LocaleChoices>();
  const Translator en = catalogue->Tfunc("en");
  choices->en = {"en", en};
  for (const std::string& tag : known->tags()) {
    // Only a tag of two bytes can equal the two bytes looked up.
    if (tag.size() != 2) continue;
    Translator t = catalogue->Tfunc(tag);
    choices->known.push_back({tag, t.found() ? t : en});
  }
  choices->catalogue = std::move(catalogue);
  return [choices = std::shared_ptr<const LocaleChoices>(std::move(choices))](http::Exchange& x) {
    const LocaleChoices::Choice& c = choices->choose(x.request.headers.get("Accept-Language"));
    x.set(kLocaleKey, c.locale);
    x.set(kTranslateKey, c.translate);
  };
}

std::optional<std::string_view> requestLocale(const http::Exchange& exchange) {
  if (const auto* locale = exchange.getAs<std::string>(kLocaleKey)) return *locale;
  return std::nullopt;
}

std::string translate(const http::Exchange& exchange, std::string_view id,
                      std::span<const tmpl::Value> args) {
  if (const auto* t = exchange.getAs<Translator>(kTranslateKey)) return (*t)(id, args);
  return std::string(id);
}

tmpl::Function templateFunction(std::shared_ptr<const Catalogue> catalogue,
                                std::string_view defaultLocale) {
  const Translator fallback = catalogue->Tfunc(defaultLocale);
  return [catalogue = std::move(catalogue), fallback](
             std::span<const tmpl::Value> args) -> std::expected<tmpl::Value, std::string> {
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
    Translator t = catalogue->Tfunc(args[0].AsString());
    if (!t.found()) t = fallback;
    return tmpl::Value(t(args[1].AsString(), args.subspan(2)));
  };
}

}  // namespace captcha::i18n
