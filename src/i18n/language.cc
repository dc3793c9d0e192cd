/*
 * Turns file base names and language preferences into Language records. The text is split at ".",
 * "," and ";", and each piece is trimmed of Unicode white space. Each piece is then put in tag
 * form (lower case, "_" as "-") and shortened at its last "-" until it matches one of the known
 * plural-rule codes. Pieces that reach no known code are dropped, and only the first record of
 * each tag is kept. isKnownCode binary-searches the code table, so the table must stay in byte
 * order.
 */
#include "i18n/language.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "log/quote.h"

namespace captcha::i18n {
namespace {

// The language codes that have plural rules, in byte order.
constexpr std::array<std::string_view, 201> kKnownCodes = {
    "af",  "ak",  "am",  "ar",  "ars", "as",  "asa", "ast", "az",  "be",  "bem",  "bez", "bg",
    "bh",  "bm",  "bn",  "bo",  "br",  "brx", "bs",  "ca",  "ce",  "cgg", "chr",  "ckb", "cs",
    "cy",  "da",  "de",  "dsb", "dv",  "dz",  "ee",  "el",  "en",  "eo",  "es",   "et",  "eu",
    "fa",  "ff",  "fi",  "fil", "fo",  "fr",  "fur", "fy",  "ga",  "gd",  "gl",   "gsw", "gu",
    "guw", "gv",  "ha",  "haw", "he",  "hi",  "hr",  "hsb", "hu",  "hy",  "id",   "ig",  "ii",
    "in",  "is",  "it",  "iu",  "iw",  "ja",  "jbo", "jgo", "ji",  "jmc", "jv",   "jw",  "ka",
    "kab", "kaj", "kcg", "kde", "kea", "kk",  "kkj", "kl",  "km",  "kn",  "ko",   "ks",  "ksb",
    "ksh", "ku",  "kw",  "ky",  "lag", "lb",  "lg",  "lkt", "ln",  "lo",  "lt",   "lv",  "mas",
    "mg",  "mgo", "mk",  "ml",  "mn",  "mo",  "mr",  "ms",  "mt",  "my",  "nah",  "naq", "nb",
    "nd",  "ne",  "nl",  "nn",  "nnh", "no",  "nqo", "nr",  "nso", "ny",  "nyn",  "om",  "or",
    "os",  "pa",  "pap", "pl",  "prg", "ps",  "pt",  "rm",  "ro",  "rof", "root", "ru",  "rwk",
    "sah", "saq", "sdh", "se",  "seh", "ses", "sg",  "sh",  "shi", "si",  "sk",   "sl",  "sma",
    "smi", "smj", "smn", "sms", "sn",  "so",  "sq",  "sr",  "ss",  "ssy", "st",   "sv",  "sw",
    "syr", "ta",  "te",  "teo", "th",  "ti",  "tig", "tk",  "tl",  "tn",  "to",   "tr",  "ts",
    "tzm", "ug",  "uk",  "ur",  "uz",  "ve",  "vi",  "vo",  "vun", "wa",  "wae",  "wo",  "xh",
    "xog", "yi",  "yo",  "yue", "zh",  "zu",
};

// Breaks the build if a code is inserted out of byte order, since binary_search in isKnownCode
// would give wrong answers on an unsorted table.
static_assert(std::is_sorted(kKnownCodes.begin(), kKnownCodes.end()));

// White space as Unicode defines it (the White_Space property), at the
// start of `s`: its length in bytes, or 0.
std::size_t spaceAt(std::string_view s) {
  const log::Rune r = log::DecodeRune(s);
  // A rune that does not decode counts as not white space, so trimming stops at it.
  return r.valid && u_isUWhiteSpace(static_cast<UChar32>(r.value)) ? r.size : 0;
}

// Trailing white space is found by one forward pass rather than a backward one, because a UTF-8
// rune can only be decoded from its first byte. For example "\xC2\xA0de\t" loses the two-byte
// no-break space at the front, and end then stops at 2, just after "e", giving "de".
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = spaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Trailing white space: scan forward, remembering where the last run of
  // white space began.
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    const std::size_t n = spaceAt(s.substr(i));
    if (n == 0) {
      i += log::DecodeRune(s.substr(i)).size;
      // end moves just past each rune that is not white space, so after the loop it marks the end
      // of the last such rune; text made only of white space leaves it 0.
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(0, end);
}

// The linear search compares tags after normalizeTag, so "de" followed by "DE" or "de" adds one
// record, and first-appearance order is kept.
void addLanguage(std::string_view piece, std::vector<Language>& out) {
  Language lang;
  if (!languageOf(piece, lang)) return;
  if (std::find_if(out.begin(), out.end(), [&](const Language& l) { return l.tag == lang.tag; }) ==
      out.end()) {
    out.push_back(std::move(lang));
  }
}

}  // namespace

bool isKnownCode(std::string_view code) {
  // The match is exact and case-sensitive ("EN" is not known), so callers pass the tag form.
  return std::binary_search(kKnownCodes.begin(), kKnownCodes.end(), code);
}

std::string normalizeTag(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // ASCII is mapped directly: "_" becomes "-", A to Z gain 32 (the ASCII distance to a to z),
      // and every other byte is copied.
      out.push_back(c == '_'                 ? '-'
                    : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32)
                                             : static_cast<char>(c));
      ++i;
      continue;
    }
    const log::Rune r = log::DecodeRune(text.substr(i));
    // A byte that does not start a valid UTF-8 sequence is copied unchanged, and only that one
    // byte is skipped, so the next byte is tried on its own.
    if (!r.valid) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // u_tolower is the simple one-to-one mapping, so for example U+00C4 becomes U+00E4 and each
    // code point yields exactly one.
    const UChar32 lower = u_tolower(static_cast<UChar32>(r.value));
    char buf[4];
    int32_t n = 0;
    UBool error = false;
    // Four bytes is the UTF-8 maximum for one code point; if the append still fails, the rune's
    // original bytes are kept.
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, lower, error);
    if (error) {
      out.append(text.substr(i, r.size));
    } else {
      out.append(buf, static_cast<std::size_t>(n));
    }
    i += r.size;
  }
  return out;
}

bool languageOf(std::string_view piece, Language& out) {
  std::string tag = normalizeTag(piece);
  std::string_view code = tag;
  // "zh-hant-tw" tries zh-hant-tw, then zh-hant, then zh. "-en" is cut to the empty text, which is
  // not known and has no dash left, so it fails.
  while (!isKnownCode(code)) {
    const std::size_t dash = code.rfind('-');
    if (dash == std::string_view::npos) return false;
    code = code.substr(0, dash);
  }
  out.code = std::string(code);
  out.tag = std::move(tag);
  return true;
}

std::vector<Language> parseLanguages(std::string_view text) {
  std::vector<Language> out;
  // Text without a separator is taken whole and untrimmed, so " de" names nothing, while " de .x"
  // yields de.
  if (text.find_first_of(".,;") == std::string_view::npos) {
    addLanguage(text, out);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of(".,;", start);
    // When end is npos the length is npos, which takes the rest of the text. Empty pieces, from a
    // leading or doubled separator, name no language and add nothing.
    addLanguage(trimSpace(text.substr(start, end == std::string_view::npos ? end : end - start)),
                out);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace captcha::i18n
