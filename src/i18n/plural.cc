#include "i18n/plural.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/stringpiece.h>

#include <array>

namespace captcha::i18n {
namespace {

namespace number = icu::number;

constexpr std::array<std::string_view, kPluralCount> kNames = {"zero", "one",  "two",
                                                               "few",  "many", "other"};

// Precision::minFraction accepts at most this many digits.
constexpr int kMaxFraction = 999;

// Formatting a decimal text with exactly its own fraction digits gives ICU
// the operands the rules need (v, w, f, t). The locale plays no part in
// those operands, so one set of formatters serves every language. The most
// common precisions are built once; longer fractions get theirs per call.
class DecimalFormatters {
 public:
  DecimalFormatters() {
    for (int v = 0; v < kCached; ++v) cached_[v] = make(v);
  }
  number::FormattedNumber format(std::string_view digits, int fraction, UErrorCode& status) const {
    const icu::StringPiece piece(digits.data(), static_cast<int32_t>(digits.size()));
    if (fraction < kCached) return cached_[fraction].formatDecimal(piece, status);
    return make(fraction).formatDecimal(piece, status);
  }

 private:
  static constexpr int kCached = 8;
  static number::LocalizedNumberFormatter make(int fraction) {
    return number::NumberFormatter::withLocale(icu::Locale::getRoot())
        .precision(number::Precision::minFraction(fraction));
  }
  std::array<number::LocalizedNumberFormatter, kCached> cached_;
};

const DecimalFormatters& decimalFormatters() {
  static const DecimalFormatters formatters;
  return formatters;
}

Plural fromKeyword(const icu::UnicodeString& keyword) {
  static constexpr std::array<std::u16string_view, kPluralCount> kKeywords = {
      u"zero", u"one", u"two", u"few", u"many", u"other"};
  for (int i = 0; i < kPluralCount; ++i) {
    const std::u16string_view k = kKeywords[i];
    if (keyword.compare(k.data(), static_cast<int32_t>(k.size())) == 0)
      return static_cast<Plural>(i);
  }
  return Plural::kOther;
}

}  // namespace

std::string_view pluralName(Plural p) { return kNames[static_cast<int>(p)]; }

std::optional<Plural> pluralFromName(std::string_view name) {
  for (int i = 0; i < kPluralCount; ++i) {
    if (kNames[i] == name) return static_cast<Plural>(i);
  }
  return std::nullopt;
}

bool isDecimalText(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return digits(text);
  return digits(text.substr(0, dot)) && digits(text.substr(dot + 1));
}

PluralRule::PluralRule(icu::PluralRules* rules) : rules_(rules) {}
PluralRule::~PluralRule() = default;

std::expected<std::unique_ptr<const PluralRule>, std::string> PluralRule::ForCode(
    std::string_view code) {
  // CLDR dropped bh (Bihari, a macrolanguage) from its plural data; its rule
  // was that of Bhojpuri (bho), its member language: one for 0 and 1.
  const std::string name = code == "bh" ? "bho" : std::string(code);
  UErrorCode status = U_ZERO_ERROR;
  icu::PluralRules* rules = icu::PluralRules::forLocale(icu::Locale(name.c_str()), status);
  if (U_FAILURE(status) || rules == nullptr) {
    delete rules;
    return std::unexpected(
        fmt::format("cannot build the plural rule of {}: {}", code, u_errorName(status)));
  }
  decimalFormatters();  // built here, at start-up, rather than on first use
  return std::unique_ptr<const PluralRule>(new PluralRule(rules));
}

Plural PluralRule::Select(int64_t count) const {
  // Every integer up to 2^53 is exact as a double, and a double with an
  // integer value has no visible fraction digits.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (count >= -kExact && count <= kExact) {
    return fromKeyword(rules_->select(static_cast<double>(count < 0 ? -count : count)));
  }
  return Select(std::string_view(std::to_string(count))).value_or(Plural::kOther);
}

std::optional<Plural> PluralRule::Select(std::string_view decimal) const {
  if (!isDecimalText(decimal)) return std::nullopt;
  if (decimal.front() == '-') decimal.remove_prefix(1);
  const std::size_t dot = decimal.find('.');
  const int fraction =
      dot == std::string_view::npos
          ? 0
          : static_cast<int>(std::min<std::size_t>(decimal.size() - dot - 1, kMaxFraction));
  UErrorCode status = U_ZERO_ERROR;
  const number::FormattedNumber formatted = decimalFormatters().format(decimal, fraction, status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString keyword = rules_->select(formatted, status);
  if (U_FAILURE(status)) return std::nullopt;
  return fromKeyword(keyword);
}

}  // namespace captcha::i18n
