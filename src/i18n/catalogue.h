// The message catalogue: translations per language, loaded from translation
// files, and the translate functions made from it.
//
// Building (LoadTranslationFile, AddTranslationFile) happens on one thread at
// start-up. Afterwards the catalogue is only read: share it as
// std::shared_ptr<const Catalogue>; every const member is safe to call from
// many threads at once without locks.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "i18n/language.h"
#include "i18n/plural.h"
#include "tmpl/value.h"

namespace captcha::tmpl {
class Set;
}

namespace captcha::i18n {

/// One text of a translation: plain, or a text template (a source holding
/// "{{"), parsed once when loaded.
struct Text {
  std::string source;
  std::shared_ptr<const tmpl::Set> compiled;  // null for a plain text
};

/// A single translation (one text, in slot kOther) or a plural translation
/// (a text per plural category; missing categories are empty).
struct Translation {
  bool plural = false;
  std::array<std::optional<Text>, kPluralCount> texts;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TranslationMap = std::unordered_map<std::string, Translation, StringHash, std::equal_to<>>;

/// A translate function: maps an id and arguments to a text in one language.
/// A small value that refers into the catalogue it was made from, which must
/// outlive it. Safe to call from many threads at once.
class Translator {
 public:
  /// A function that found no language: it gives every id back unchanged.
  Translator() = default;

  /// True when it was made for a language with translations.
  bool found() const { return translations_ != nullptr; }

  /// The text of `id`:
  /// - the id itself when no language was found, the language has no
  ///   translation of the id, a plural translation has no text for the
  ///   count's category (or there is no count), or the text comes out empty;
  /// - arguments: a first argument that is an integer or a text is the count
  ///   and the second, if any, the data; otherwise the first is the data.
  ///   With a count, the data becomes a map (a map's members, else none)
  ///   with "Count" set to the count. Without one, the data's "Count"
  ///   member, if any, is the count. The category comes from an integer
  ///   count or a decimal-text count; any other count gives none;
  /// - a text template is executed with the data as root value; when that
  ///   fails, the failure's message is the result.
  std::string operator()(std::string_view id, std::span<const tmpl::Value> args = {}) const;

 private:
  friend class Catalogue;
  Translator(const TranslationMap* translations, const PluralRule* rule)
      : translations_(translations), rule_(rule) {}

  const TranslationMap* translations_ = nullptr;
  const PluralRule* rule_ = nullptr;
};

class Catalogue {
 public:
  Catalogue();
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;
  /// Moving keeps translate functions made before valid.
  Catalogue(Catalogue&&) noexcept;
  Catalogue& operator=(Catalogue&&) noexcept;

  /// Reads the file at `path` and adds it as AddTranslationFile does.
  /// Errors: the operating system's message for a file that cannot be read
  /// ("open PATH: REASON", "read PATH: REASON"), or one of AddTranslationFile.
  std::expected<void, std::string> LoadTranslationFile(const std::string& path);

  /// Adds the translations of one file, given its path and contents. The
  /// language comes from the path's base name (see parseLanguages); exactly
  /// one must be named. Empty contents add the language without
  /// translations. Otherwise the first byte chooses the form: "[" a list of
  /// {"id", "translation"} objects, anything else an object mapping ids to
  /// objects of plural categories. Translations of a language already loaded
  /// are merged into it: a later non-empty text replaces an earlier one of
  /// the same kind (per category for plural translations), and a later
  /// translation of the other kind replaces the earlier one whole.
  ///
  /// Errors (the whole file is refused and the catalogue left unchanged):
  ///   no language found in "NAME"
  ///   multiple languages found in filename "NAME": [a b]; expected one
  ///   failed to unmarshal PATH: JSON-MESSAGE
  ///   unable to parse translation #N because REASON\nENTRY
  std::expected<void, std::string> AddTranslationFile(std::string_view path,
                                                      std::string_view contents);

  /// The tags of all loaded languages, in byte order.
  std::vector<std::string> LanguageTags() const;

  /// A translate function for a language preference: the preference is read
  /// like a file name (parseLanguages) and the first of its languages that
  /// has translations is chosen, either its own or, through the fallback
  /// index, those of a loaded language whose tag begins with it. Translations
  /// are then looked up in the language's own set when it was loaded itself,
  /// else in the set the fallback index gives. When no language qualifies,
  /// the function's found() is false and it gives ids back unchanged.
  Translator Tfunc(std::string_view preference) const;

 private:
  struct Loaded {
    Language language;
    TranslationMap translations;
  };
  const Loaded* own(std::string_view tag) const;

  std::map<std::string, std::unique_ptr<Loaded>, std::less<>> languages_;
  // Every prefix of a loaded tag that ends before a "-", and the tag itself,
  // to the language that last claimed it.
  std::unordered_map<std::string, const Loaded*, StringHash, std::equal_to<>> fallback_;
  // The plural rule of every code of a loaded language.
  std::map<std::string, std::unique_ptr<const PluralRule>, std::less<>> rules_;
};

}  // namespace captcha::i18n
