// The escaping functions that the contextual escaper attaches to actions
// (internal to the library).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tmpl/node.h"
#include "tmpl/value.h"

namespace captcha::tmpl::internal {

/// The replacement for values that a filter rejects.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

/// Runs `v` through the escapers in order and appends the result to `out`.
/// The first escaper sees the value itself (its safe kind, or its structure
/// for JS values); later ones see the previous result as plain text.
void ApplyEscapers(const Value& v, std::span<const Esc> escapers, std::string& out);

/// The text of a value as the escapers see it: safe strings and strings
/// as they are, nil and missing values as "", anything else printed.
void Stringify(const Value& v, std::string& out);

/// Built-in functions of text/template.
void AppendHTMLEscaped(std::string& out, std::string_view s);
void AppendJSEscaped(std::string& out, std::string_view s);
void AppendQueryEscaped(std::string& out, std::string_view s);

/// HTML attribute classification, shared with the escaper.
enum class AttrContent : uint8_t { kPlain, kURL, kCSS, kJS, kSrcset, kUnsafe };
/// The kind of content of the attribute `name` (lower case).
AttrContent AttrType(std::string_view name);

/// Decodes CSS escapes ("\\41 " -> "A").
std::string DecodeCSS(std::string_view s);
/// Decodes HTML character references in an attribute value.
std::string HTMLUnescape(std::string_view s);

/// True if the URL has no scheme or one of http, https and mailto.
bool IsSafeURL(std::string_view s);

}  // namespace captcha::tmpl::internal
