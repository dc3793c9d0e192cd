// Quoting of texts for messages: the "%q" of our message formats.
#pragma once

#include <string>
#include <string_view>

namespace captcha::log {

/// `text` in double quotes with backslash escapes: `"` and `\` escaped,
/// \a \b \f \n \r \t \v for those controls, \xNN for other control bytes and
/// for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for code points
/// that are not printable; printable code points stay as they are.
std::string Quote(std::string_view text);

/// Decodes one UTF-8 sequence at the start of `s` (which must not be empty).
/// Returns the code point and its length; an invalid or truncated sequence
/// (overlong forms and surrogates included) gives U+FFFD with length 1.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s);

}  // namespace captcha::log
