// Go-style value formatting: the print, println and printf functions of the
// template language, and the text of a value as an action prints it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace captcha::tmpl {

/// fmt.Sprint: operands printed with %v; a space is added between two
/// operands when neither is a string.
std::string Sprint(std::span<const Value> args);
/// fmt.Sprintln: operands with %v, always separated by a space, then "\n".
std::string Sprintln(std::span<const Value> args);
/// fmt.Sprintf with the verbs %v %s %d %q %x %X %o %b %f %F %e %E %g %G %t
/// %c %U %%, the flags "+-# 0", width and precision (also "*"). Mistakes are
/// reported inside the output as Go does ("%!d(string=x)", "%!s(MISSING)").
std::string Sprintf(std::string_view format, std::span<const Value> args);

/// A float as %v prints it: the shortest text that reads back as the same
/// number, in exponent form ("1e+06") when the exponent is below -4 or at
/// least 6.
void AppendFloat(std::string& out, double d);
/// A Go double-quoted string literal (strconv.Quote).
void AppendQuoted(std::string& out, std::string_view s, bool ascii_only = false);
/// A float as encoding/json writes it: shortest digits, plain notation
/// unless the magnitude is below 1e-6 or at least 1e21 ("1e-07", "1e+21").
void AppendJSONFloat(std::string& out, double d);

/// Decodes one UTF-8 sequence at s[i]; returns the rune (U+FFFD for an
/// invalid byte) and sets `width` to the bytes consumed (at least 1).
char32_t DecodeRune(std::string_view s, size_t i, int& width);
/// Appends the UTF-8 encoding of `r` (U+FFFD for invalid runes).
void AppendRune(std::string& out, char32_t r);

}  // namespace captcha::tmpl
