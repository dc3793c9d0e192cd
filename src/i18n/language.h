// Language tags: how a file name or a language preference names languages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace captcha::i18n {

/// A language named by a tag (lower case, subtags joined by "-": de, en-us,
/// pt-br) together with the known language code it belongs to (de, en, pt),
/// which selects its plural rule.
struct Language {
  std::string tag;
  std::string code;

  bool operator==(const Language&) const = default;
};

/// True if `code` is one of the 201 language codes that carry a plural rule
/// (af ... zu, including the legacy codes in, iw, ji, jw, mo, sh, tl and no).
bool isKnownCode(std::string_view code);

/// The tag form of a text: lower-cased (simple Unicode case mapping per code
/// point; bytes that are not UTF-8 stay as they are) with "_" turned into "-".
std::string normalizeTag(std::string_view text);

/// The language named by one piece of text, if any: the piece in tag form is
/// a known code, or is shortened at its last "-" until it is one. The tag is
/// the whole piece in tag form, the code the known code found. Returns false
/// when no code is found.
bool languageOf(std::string_view piece, Language& out);

/// The languages named by `text` (a file's base name or a language
/// preference): the text is cut at every ".", "," and ";"; each piece,
/// trimmed of surrounding white space, names a language or nothing (see
/// languageOf). Repeated tags count once; the order of first appearance is
/// kept. A text without any of the three characters is taken whole and
/// untrimmed.
std::vector<Language> parseLanguages(std::string_view text);

}  // namespace captcha::i18n
