// CLDR plural rules (from ICU) and the plural categories they select.
#pragma once

#include <unicode/uversion.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

U_NAMESPACE_BEGIN
class PluralRules;
U_NAMESPACE_END

namespace captcha::i18n {

enum class Plural : uint8_t { kZero, kOne, kTwo, kFew, kMany, kOther };
inline constexpr int kPluralCount = 6;

/// "zero", "one", "two", "few", "many", "other".
std::string_view pluralName(Plural p);
/// The category named exactly by `name`, if any.
std::optional<Plural> pluralFromName(std::string_view name);

/// True if `text` is a decimal number as counts are written: an optional
/// "-", one or more ASCII digits, and optionally "." with one or more digits.
bool isDecimalText(std::string_view text);

/// The plural rule of one language code. Immutable after creation; Select
/// may be called from many threads at once.
class PluralRule {
 public:
  /// The rule of a known language code (see isKnownCode). Fails only when
  /// ICU cannot build the rule; the error names the code and ICU's status.
  static std::expected<std::unique_ptr<const PluralRule>, std::string> ForCode(
      std::string_view code);
  ~PluralRule();

  /// The category of an integer count; its sign is dropped.
  Plural Select(int64_t count) const;
  /// The category of a decimal text (see isDecimalText), whose leading "-"
  /// is dropped and whose visible fraction digits count ("1.0" is not "1").
  /// nullopt when the text is not a decimal number.
  std::optional<Plural> Select(std::string_view decimal) const;

 private:
  explicit PluralRule(icu::PluralRules* rules);
  std::unique_ptr<icu::PluralRules> rules_;
};

}  // namespace captcha::i18n
