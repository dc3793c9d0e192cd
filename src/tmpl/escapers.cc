/*
 * Escapes template values for the context they are written into: HTML text and attributes,
 * unquoted attribute values, JS values, strings, regexps and template literals, CSS, URLs and
 * srcset lists. ApplyEscapers is the entry point. It prints or JSON-encodes the value, then runs
 * each escaper in order, feeding each one's output to the next through two thread-local buffers;
 * only the first escaper sees the value's safe kind. Most escapers keep a `written` cursor and
 * append each unchanged run in one piece, plus one replacement per special byte. Filters that
 * reject their input write kFilterFailsafe instead of it, with "#" in front for URLs.
 */
#include "tmpl/escapers.h"

#include <algorithm>
#include <array>
#include <map>
#include <cmath>
#include <optional>

#include "tmpl/format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace captcha::tmpl::internal {

namespace {

// Indexed by a 4-bit nibble, 0..15, to spell escapes in lowercase; kHexUpper does the same for the
// escapers that use capitals.
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool isASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isCSSSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Replacement tables indexed by byte (< 0x80); nullptr keeps the byte.
using Table = std::array<const char*, 128>;

// With `amp` false, '&' passes through, so references already present in HTML-kind text, such as
// "&amp;", are not escaped a second time.
constexpr Table makeHTMLTable(bool amp) {
  Table t{};
  // NUL becomes the UTF-8 bytes of U+FFFD rather than a reference.
  t[0] = "\uFFFD";
  t['"'] = "&#34;";
  if (amp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  return t;
}
constexpr Table kHTMLTable = makeHTMLTable(true);
constexpr Table kHTMLNormTable = makeHTMLTable(false);

// Adds whitespace, '=' and '`' to the HTML set, since in an unquoted attribute value any of them
// would end the value or begin new markup.
constexpr Table makeNospaceTable(bool amp) {
  Table t{};
  t[0] = "&#xfffd;";
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\v'] = "&#11;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  t[' '] = "&#32;";
  t['"'] = "&#34;";
  if (amp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['='] = "&#61;";
  t['>'] = "&gt;";
  t['`'] = "&#96;";
  return t;
}
constexpr Table kNospaceTable = makeNospaceTable(true);
constexpr Table kNospaceNormTable = makeNospaceTable(false);

// The bytes a table replaces, for the scanners below.
template <char... Cs>
constexpr bool tableReplacesExactly(const Table& t) {
  // Counts the non-null entries and fails on any entry outside Cs. For distinct Cs, true means the
  // entries are exactly Cs, which lets the static_asserts below keep the scanner byte lists in
  // step with the tables.
  int n = 0;
  for (int c = 0; c < 128; ++c) {
    if (t[c] != nullptr) {
      ++n;
      if (!((c == Cs) || ...)) return false;
    }
  }
  return n == sizeof...(Cs);
}

// A byte-indexed set of the bytes Cs.
template <char... Cs>
constexpr std::array<bool, 256> kByteSet = [] {
  // 256 entries, so any byte, including those at or above 0x80, can index it in the scalar loop of
  // scanFor.
  std::array<bool, 256> set{};
  ((set[static_cast<unsigned char>(Cs)] = true), ...);
  return set;
}();

// The index of the first byte at or after `i` that is one of Cs, or s.size().
// Text is mostly plain, so whole blocks are checked at once where the
// machine has SSE2.
template <char... Cs>
size_t scanFor(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  // Compares 16 bytes from `at` against each of Cs and ORs the results. Bit k of the returned mask
  // is set when byte at+k is one of them.
  auto block = [p](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
    return _mm_movemask_epi8(hit);
  };
  // Only strings of at least 16 bytes take this path, because the tail check loads a full block
  // that ends at n.
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      // ctz picks the lowest set bit, which is the earliest match; a hit at offset 3 of the block
      // at i returns i + 3.
      if (const int mask = block(i); mask != 0) return i + __builtin_ctz(mask);
    }
    // The length was a whole number of blocks from the starting index, and no block matched.
    if (i == n) return n;
    // The last block overlaps bytes before i, which do not count.
    const int mask = block(n - 16) >> (i - (n - 16));
    return mask != 0 ? i + __builtin_ctz(mask) : n;
  }
#endif
  while (i < n && !kByteSet<Cs...>[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// HTML escaping by a table that replaces exactly the ASCII bytes Cs; every
// other byte, multi-byte sequences included, passes as it is.
template <char... Cs>
void htmlReplaceOnly(std::string& out, std::string_view s, const Table& t) {
  // `written` is the first byte not yet copied. Each hit copies the run before it and the
  // replacement, and scanning resumes just past the hit.
  size_t written = 0;
  for (size_t i = scanFor<Cs...>(s, 0); i < s.size(); i = scanFor<Cs...>(s, written)) {
    out.append(s.data() + written, i - written);
    // Never null here: the static_asserts guarantee that each scanned byte has an entry in the
    // table.
    out.append(t[static_cast<unsigned char>(s[i])]);
    written = i + 1;
  }
  out.append(s.data() + written, s.size() - written);
}

// The bytes of kHTMLTable and kHTMLNormTable.
#define CAPTCHA_HTML_BYTES '\0', '"', '\'', '+', '<', '>'
static_assert(tableReplacesExactly<CAPTCHA_HTML_BYTES, '&'>(kHTMLTable));
static_assert(tableReplacesExactly<CAPTCHA_HTML_BYTES>(kHTMLNormTable));

// HTML escaping by table. In unquoted attribute values the non-characters
// U+FDD0..U+FDEF and U+FFF0..U+FFFF are written as references too.
void htmlReplace(std::string& out, std::string_view s, const Table& t, bool nospace) {
  // Picks the fast path by the table's address, so only these two tables use it; the nospace
  // tables, or any other table, go through the byte loop below.
  if (&t == &kHTMLTable) return htmlReplaceOnly<CAPTCHA_HTML_BYTES, '&'>(out, s, t);
  if (&t == &kHTMLNormTable) return htmlReplaceOnly<CAPTCHA_HTML_BYTES>(out, s, t);
  size_t written = 0;
  // ASCII bytes are looked up in the table. Non-ASCII bytes are only decoded when `nospace` is
  // set.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* r = t[c]) {
        out.append(s.substr(written, i - written));
        out += r;
        written = i + 1;
      }
      ++i;
      continue;
    }
    if (!nospace) {
      // Only the unquoted-attribute tables replace anything beyond ASCII;
      // every other byte of a multi-byte sequence passes as it is.
      ++i;
      continue;
    }
    int w;
    // DecodeRune sets w to the byte width of the character, which advances i and bounds the span
    // that gets replaced.
    char32_t r = DecodeRune(s, i, w);
    // Example: U+FDD0 is written as "&#xfdd0;" and its three UTF-8 bytes are skipped.
    if (nospace && ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF))) {
      out.append(s.substr(written, i - written));
      out += "&#x";
      std::string h;
      // Builds the hex digits most significant first by prepending. r is nonzero here, so h is
      // never empty; for example 0xFFFE gives "fffe".
      for (char32_t x = r; x != 0; x >>= 4) h.insert(h.begin(), kHexLower[x & 0xF]);
      out += h;
      out += ";";
      written = i + w;
    }
    i += w;
  }
  out.append(s.substr(written));
}

#undef CAPTCHA_HTML_BYTES

// Strips tags and comments from HTML, keeping the text between them.
std::string stripTags(std::string_view html) {
  std::string out;
  size_t i = 0;
  bool all_text = true;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    // With no further '<', or one that is the last byte, the remainder is handled after the loop.
    if (lt == std::string_view::npos || lt + 1 >= html.size()) break;
    char n = html[lt + 1];
    bool tag = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '/' || n == '!' || n == '?';
    if (!tag) {
      // Copies the text up to and including the '<' that did not open a tag.
      out.append(html.substr(i, lt + 1 - i));
      i = lt + 1;
      continue;
    }
    all_text = false;
    out.append(html.substr(i, lt - i));
    if (html.substr(lt).starts_with("<!--")) {
      size_t e = html.find("-->", lt + 4);
      i = e == std::string_view::npos ? html.size() : e + 3;
      continue;
    }
    // Skip to the end of the tag, minding quoted attribute values.
    size_t j = lt + 1;
    char quote = 0;
    for (; j < html.size(); ++j) {
      char c = html[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // An unterminated tag consumes the rest of the input.
    i = j < html.size() ? j + 1 : html.size();
  }
  // When no tag was found, the result equals the input, so a copy of the input is returned.
  if (all_text) return std::string(html);
  if (i < html.size()) out.append(html.substr(i));
  return out;
}

// JS escaping tables (entries for bytes below 0x80).
constexpr Table makeJSStrTable(bool backslash, bool tmpl_lit) {
  Table t{};
  t[0] = "\\u0000";
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\v'] = "\\u000b";
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  t['"'] = "\\u0022";
  t['`'] = "\\u0060";
  t['&'] = "\\u0026";
  t['\''] = "\\u0027";
  t['+'] = "\\u002b";
  t['/'] = "\\/";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  if (backslash) t['\\'] = "\\\\";
  if (tmpl_lit) {
    t['$'] = "\\u0024";
    t['{'] = "\\u007b";
    t['}'] = "\\u007d";
  }
  return t;
}
constexpr Table kJSStrTable = makeJSStrTable(true, false);
constexpr Table kJSStrNormTable = makeJSStrTable(false, false);
constexpr Table kJSTmplLitTable = makeJSStrTable(true, true);

// Also escapes every regexp metacharacter, so the text matches only itself inside a regexp
// literal.
constexpr Table makeJSRegexpTable() {
  Table t{};
  t[0] = "\\u0000";
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\v'] = "\\u000b";
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  t['"'] = "\\u0022";
  t['$'] = "\\u0024";
  t['&'] = "\\u0026";
  t['\''] = "\\u0027";
  t['('] = "\\u0028";
  t[')'] = "\\u0029";
  t['*'] = "\\u002a";
  t['+'] = "\\u002b";
  t['-'] = "\\u002d";
  t['.'] = "\\u002e";
  t['/'] = "\\/";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['?'] = "\\u003f";
  t['['] = "\\u005b";
  t['\\'] = "\\\\";
  t[']'] = "\\u005d";
  t['^'] = "\\u005e";
  t['`'] = "\\u0060";
  t['{'] = "\\u007b";
  t['|'] = "\\u007c";
  t['}'] = "\\u007d";
  return t;
}
constexpr Table kJSRegexpTable = makeJSRegexpTable();

// JS escaping by table; U+2028 and U+2029 end lines in JS and are escaped.
void jsReplace(std::string& out, std::string_view s, const Table& t) {
  size_t written = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* r = t[c]) {
        out.append(s.substr(written, i - written));
        out += r;
        written = i + 1;
      }
      ++i;
      continue;
    }
    int w;
    char32_t r = DecodeRune(s, i, w);
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(written, i - written));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      written = i + w;
    }
    i += w;
  }
  out.append(s.substr(written));
}

// Any non-ASCII character counts, except U+FFFD and the two line separators. jsValEscape uses this
// to decide whether padding spaces are needed.
bool isJSIdentPart(char32_t r) {
  return r == '$' || r == '_' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') ||
         (r >= 'A' && r <= 'Z') || (r >= 0x80 && r != 0xFFFD && r != 0x2028 && r != 0x2029);
}

void jsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHexLower[c >> 4]);
            out.push_back(kHexLower[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    int w;
    char32_t r = DecodeRune(s, i, w);
    if (r == 0xFFFD && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
}

// JSON encoding as encoding/json does it; returns an error text for values
// JSON cannot hold.
std::optional<std::string> jsonValue(std::string& out, const Value& v, int depth) {
  if (depth > 100) return "json: nesting too deep";
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kNoValue: out += "null"; return std::nullopt;
    case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; return std::nullopt;
    case Value::Kind::kInt: out += std::to_string(v.AsInt()); return std::nullopt;
    case Value::Kind::kFloat: {
      double d = v.AsFloat();
      if (std::isnan(d) || std::isinf(d)) {
        std::string t;
        AppendFloat(t, d);
        return "json: unsupported value: " + t;
      }
      AppendJSONFloat(out, d);
      return std::nullopt;
    }
    case Value::Kind::kString:
    case Value::Kind::kSafe: jsonString(out, v.AsString()); return std::nullopt;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto err = jsonValue(out, e, depth + 1)) return err;
      }
      out.push_back(']');
      return std::nullopt;
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        jsonString(out, k);
        out.push_back(':');
        if (auto err = jsonValue(out, e, depth + 1)) return err;
      }
      out.push_back('}');
      return std::nullopt;
    }
    case Value::Kind::kFunc: return "json: unsupported type: func";
  }
  // Reached only for a kind value outside the listed cases.
  return std::nullopt;
}

// Safe JS is pasted as it is, safe JS-string text is wrapped in double quotes, and everything else
// is JSON-encoded.
void jsValEscape(const Value& v, std::string& out) {
  if (v.kind() == Value::Kind::kSafe) {
    if (v.safe_kind() == SafeKind::kJS) {
      out += v.AsString();
      return;
    }
    if (v.safe_kind() == SafeKind::kJSStr) {
      out.push_back('"');
      out += v.AsString();
      out.push_back('"');
      return;
    }
  }
  std::string b;
  if (auto err = jsonValue(b, v, 0)) {
    // The error goes into a comment that it cannot end.
    std::string e = *err;
    auto replaceAll = [&](std::string_view from, std::string_view to) {
      for (size_t p = e.find(from); p != std::string::npos; p = e.find(from, p + to.size()))
        e.replace(p, from.size(), to);
    };
    replaceAll("*/", "* /");
    replaceAll("</script", "\\x3C/script");
    replaceAll("<!--", "\\x3C!--");
    // The error sits in a comment followed by null, so the surrounding expression still gets a
    // value.
    out += " /* " + e + " */null ";
    return;
  }
  int w;
  char32_t first = DecodeRune(b, 0, w);
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to reach the first byte of the final
  // character.
  size_t last_start = b.size() - 1;
  while (last_start > 0 && (static_cast<unsigned char>(b[last_start]) & 0xC0) == 0x80) --last_start;
  char32_t last = DecodeRune(b, last_start, w);
  // Keep identifiers and numbers from running into neighbouring keywords.
  bool pad = isJSIdentPart(first) || isJSIdentPart(last);
  if (pad) out.push_back(' ');
  out += b;
  if (pad) out.push_back(' ');
}

// Percent-encodes a URL. With `norm`, reserved characters and existing
// escapes are kept, so only what is not valid in a URL is encoded.
void processURL(std::string& out, std::string_view s, bool norm) {
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        // `continue` leaves the byte in the pending run, to be copied with its neighbours later.
        if (norm) continue;
        break;
      case '-':
      case '.':
      case '_':
      case '~': continue;
      case '%':
        if (norm) continue;
        break;
      default:
        if (isASCIIAlnum(c)) continue;
        break;
    }
    out.append(s.substr(written, i - written));
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 0xF]);
    written = i + 1;
  }
  out.append(s.substr(written));
}

// Filters one comma-separated candidate: leading spaces, a URL up to the next space, then metadata
// such as "2x" that may hold only spaces and ASCII letters or digits. An empty candidate has no
// colon, so IsSafeURL accepts it and it is kept.
void srcsetElement(std::string& out, std::string_view s) {
  size_t start = 0;
  while (start < s.size() && isHTMLSpace(s[start])) ++start;
  size_t end = s.size();
  for (size_t i = start; i < s.size(); ++i) {
    if (isHTMLSpace(s[i])) {
      end = i;
      break;
    }
  }
  std::string_view url = s.substr(start, end - start);
  if (IsSafeURL(url)) {
    bool metadata_ok = true;
    for (size_t i = end; i < s.size(); ++i) {
      if (!isHTMLSpace(s[i]) && !isASCIIAlnum(s[i])) {
        metadata_ok = false;
        break;
      }
    }
    if (metadata_ok) {
      // Leading spaces and metadata are copied unchanged; only the URL is normalized.
      out.append(s.substr(0, start));
      processURL(out, url, true);
      out.append(s.substr(end));
      return;
    }
  }
  out += "#";
  out += kFilterFailsafe;
}

// A safe URL is normalized and its commas become "%2c", so it stays a single candidate. Other text
// is split at each comma, and each piece is filtered on its own.
void srcsetEscape(std::string& out, std::string_view s, std::optional<SafeKind> kind) {
  if (kind == SafeKind::kSrcset) {
    out += s;
    return;
  }
  if (kind == SafeKind::kURL) {
    std::string n;
    processURL(n, s, true);
    for (char c : n) {
      if (c == ',') {
        out += "%2c";
      } else {
        out.push_back(c);
      }
    }
    return;
  }
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      srcsetElement(out, s.substr(written, i - written));
      out.push_back(',');
      written = i + 1;
    }
  }
  srcsetElement(out, s.substr(written));
}

// Excludes ASCII punctuation, the surrogates U+D800..U+DFFF, U+FFFE, U+FFFF and anything above
// U+10FFFF.
bool isCSSNmchar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_' || (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// CSS escapes are decoded first, so escaped punctuation cannot slip past the checks, and the
// decoded text is what gets written. Any listed byte rejects the whole value.
void cssValueFilter(std::string& out, std::string_view s, std::optional<SafeKind> kind) {
  if (kind == SafeKind::kCSS) {
    out += s;
    return;
  }
  std::string b = DecodeCSS(s);
  std::string id;
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>': out += kFilterFailsafe; return;
      // '-' breaks out before the default branch, so hyphens never reach `id`.
      case '-':
        // No "<!--" or "-->"; "--" has no place in a valid identifier.
        if (i != 0 && b[i - 1] == '-') {
          out += kFilterFailsafe;
          return;
        }
        break;
      default:
        // Only ASCII name characters are gathered, lowercased, into `id`. With hyphens and other
        // characters skipped, "-Moz-Binding" gives "mozbinding" and "ex pression" gives
        // "expression".
        if (static_cast<unsigned char>(c) < 0x80 && isCSSNmchar(static_cast<unsigned char>(c)))
          id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFilterFailsafe;
    return;
  }
  out += b;
}

// Writes hex or backslash escapes for bytes that could end a value, string or declaration.
void cssEscape(std::string& out, std::string_view s) {
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* repl = nullptr;
    switch (s[i]) {
      case 0: repl = "\\0"; break;
      case '\t': repl = "\\9"; break;
      case '\n': repl = "\\a"; break;
      case '\f': repl = "\\c"; break;
      case '\r': repl = "\\d"; break;
      case '"': repl = "\\22"; break;
      case '&': repl = "\\26"; break;
      case '\'': repl = "\\27"; break;
      case '(': repl = "\\28"; break;
      case ')': repl = "\\29"; break;
      case '+': repl = "\\2b"; break;
      case '/': repl = "\\2f"; break;
      case ':': repl = "\\3a"; break;
      case ';': repl = "\\3b"; break;
      case '<': repl = "\\3c"; break;
      case '>': repl = "\\3e"; break;
      case '\\': repl = "\\\\"; break;
      case '{': repl = "\\7b"; break;
      case '}': repl = "\\7d"; break;
      default: continue;
    }
    out.append(s.substr(written, i - written));
    out += repl;
    written = i + 1;
    // A hex digit or space after an escape would be read as part of it.
    if (std::string_view(repl) != "\\\\" &&
        (written == s.size() || isHex(s[written]) || isCSSSpace(s[written])))
      out.push_back(' ');
  }
  out.append(s.substr(written));
}

// The name is lowercased, and it must be non-empty, classed as plain by AttrType, and made only of
// [0-9a-z]. Otherwise the failsafe replaces it. Safe attribute text is pasted unchanged.
void htmlNameFilter(std::string& out, std::string_view s, std::optional<SafeKind> kind) {
  if (kind == SafeKind::kHTMLAttr) {
    out += s;
    return;
  }
  if (s.empty()) {
    out += kFilterFailsafe;
    return;
  }
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (AttrType(lower) != AttrContent::kPlain) {
    out += kFilterFailsafe;
    return;
  }
  for (char c : lower) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      out += kFilterFailsafe;
      return;
    }
  }
  out += lower;
}

// One escaper over text of the given kind (nullopt: plain text).
void escapeOne(Esc e, std::string_view s, std::optional<SafeKind> kind, std::string& out) {
  switch (e) {
    case Esc::kHTML:
      if (kind == SafeKind::kHTML) {
        out += s;
      } else {
        htmlReplace(out, s, kHTMLTable, false);
      }
      return;
    case Esc::kAttr:
      if (kind == SafeKind::kHTML) {
        // Safe HTML inside an attribute loses its tags and keeps its references.
        htmlReplace(out, stripTags(s), kHTMLNormTable, false);
      } else {
        htmlReplace(out, s, kHTMLTable, false);
      }
      return;
    case Esc::kRCDATA:
      if (kind == SafeKind::kHTML) {
        htmlReplace(out, s, kHTMLNormTable, false);
      } else {
        htmlReplace(out, s, kHTMLTable, false);
      }
      return;
    case Esc::kNospace:
      // Writing nothing after '=' in an unquoted attribute would let the following markup become
      // the value, so the failsafe is written instead.
      if (s.empty()) {
        out += kFilterFailsafe;
      } else if (kind == SafeKind::kHTML) {
        htmlReplace(out, stripTags(s), kNospaceNormTable, true);
      } else {
        htmlReplace(out, s, kNospaceTable, true);
      }
      return;
    case Esc::kNameFilter: htmlNameFilter(out, s, kind); return;
    // Text bound for a comment is dropped entirely.
    case Esc::kComment: return;
    // Rebuilds a Value from text. Plain text becomes a string Value, which jsonValue writes as a
    // quoted JSON string.
    case Esc::kJSVal: jsValEscape(kind ? Value::Safe(*kind, std::string(s)) : Value(s), out); return;
    case Esc::kJSStr: jsReplace(out, s, kind == SafeKind::kJSStr ? kJSStrNormTable : kJSStrTable); return;
    case Esc::kJSRegexp: {
      size_t before = out.size();
      jsReplace(out, s, kJSRegexpTable);
      // An empty regexp body would make the literal "//", which starts a comment; "(?:)" matches
      // the empty string instead.
      if (out.size() == before) out += "(?:)";
      return;
    }
    case Esc::kJSTmplLit: jsReplace(out, s, kJSTmplLitTable); return;
    case Esc::kCSS: cssEscape(out, s); return;
    case Esc::kCSSValue: cssValueFilter(out, s, kind); return;
    case Esc::kURLFilter:
      if (kind == SafeKind::kURL || IsSafeURL(s)) {
        out += s;
      } else {
        out += "#";
        out += kFilterFailsafe;
      }
      return;
    case Esc::kURLNormalize: processURL(out, s, true); return;
    // Safe URLs are only normalized; anything else has reserved characters and '%' encoded too.
    case Esc::kURLEscape: processURL(out, s, kind == SafeKind::kURL); return;
    case Esc::kSrcset: srcsetEscape(out, s, kind); return;
    case Esc::kPredefHTML: AppendHTMLEscaped(out, s); return;
    case Esc::kPredefURLQuery: AppendQueryEscaped(out, s); return;
  }
}

}  // namespace

// Null and missing values print as nothing; other kinds go to AppendValue.
void Stringify(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kNoValue: return;
    default: AppendValue(out, v);
  }
}

// With no escapers, the value is only printed. A single escaper writes straight to `out`, and so
// does the last one of a longer chain.
void ApplyEscapers(const Value& v, std::span<const Esc> escapers, std::string& out) {
  if (escapers.empty()) {
    Stringify(v, out);
    return;
  }
  // Scratch buffers reused by the thread's later calls.
  thread_local std::string cur;
  thread_local std::string next;
  cur.clear();
  // A leading kJSVal takes the Value itself, so lists, maps and numbers get their JSON form rather
  // than their printed text.
  if (escapers[0] == Esc::kJSVal) {
    if (escapers.size() == 1) {
      jsValEscape(v, out);
      return;
    }
    jsValEscape(v, cur);
  } else {
    std::optional<SafeKind> kind;
    std::string_view text;
    std::string printed;
    if (v.kind() == Value::Kind::kSafe) kind = v.safe_kind();
    // Text values are viewed without copying. Other values are printed into `printed`, which lives
    // until escapeOne returns.
    if (v.is_text()) {
      text = v.AsString();
    } else {
      Stringify(v, printed);
      text = printed;
    }
    if (escapers.size() == 1) {
      escapeOne(escapers[0], text, kind, out);
      return;
    }
    escapeOne(escapers[0], text, kind, cur);
  }
  // Middle escapers alternate between cur and next. From the second escaper on, the kind is
  // nullopt because their input is already escaped text.
  for (size_t i = 1; i < escapers.size(); ++i) {
    if (i + 1 == escapers.size()) {
      escapeOne(escapers[i], cur, std::nullopt, out);
      return;
    }
    next.clear();
    escapeOne(escapers[i], cur, std::nullopt, next);
    cur.swap(next);
  }
}

// Unlike kHTMLTable, this leaves '+' alone and always escapes '&'.
void AppendHTMLEscaped(std::string& out, std::string_view s) {
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* r = nullptr;
    switch (s[i]) {
      case 0: r = "\uFFFD"; break;
      case '"': r = "&#34;"; break;
      case '\'': r = "&#39;"; break;
      case '&': r = "&amp;"; break;
      case '<': r = "&lt;"; break;
      case '>': r = "&gt;"; break;
      default: continue;
    }
    out.append(s.substr(written, i - written));
    out += r;
    written = i + 1;
  }
  out.append(s.substr(written));
}

void AppendJSEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    int w;
    char32_t r = DecodeRune(s, i, w);
    bool printable = !(r == 0xFFFD && w == 1) && !(r >= 0x80 && r <= 0x9F) && r != 0x2028 &&
                     r != 0x2029 && r != 0xFEFF && !(r >= 0x200B && r <= 0x200F);
    if (printable) {
      out.append(s.substr(i, w));
    } else {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHexUpper[(r >> sh) & 0xF]);
    }
    i += w;
  }
}

// Form-style query encoding: a space becomes '+', and other bytes use uppercase hex; "a b&"
// becomes "a+b%26".
void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (isASCIIAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 0xF]);
    }
  }
}

// Strips a "data-" prefix or a namespace prefix before classifying, so "data-onclick" is treated
// as JS and "xlink:href" as a URL. Any name in the xmlns namespace is a URL.
AttrContent AttrType(std::string_view name) {
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrContent::kURL;
    name.remove_prefix(colon + 1);
  }
  // The keys are lowercase and the lookup is case-sensitive. The static map is built once, on the
  // first call.
  static const std::map<std::string_view, AttrContent> kKnown = {
      {"action", AttrContent::kURL},       {"archive", AttrContent::kURL},
      {"background", AttrContent::kURL},   {"cite", AttrContent::kURL},
      {"classid", AttrContent::kURL},      {"codebase", AttrContent::kURL},
      {"data", AttrContent::kURL},         {"formaction", AttrContent::kURL},
      {"href", AttrContent::kURL},         {"icon", AttrContent::kURL},
      {"longdesc", AttrContent::kURL},     {"manifest", AttrContent::kURL},
      {"poster", AttrContent::kURL},       {"profile", AttrContent::kURL},
      {"src", AttrContent::kURL},          {"usemap", AttrContent::kURL},
      {"xmlns", AttrContent::kURL},        {"style", AttrContent::kCSS},
      {"srcset", AttrContent::kSrcset},    {"srcdoc", AttrContent::kUnsafe},
      {"srclang", AttrContent::kPlain},    {"content", AttrContent::kUnsafe},
      {"http-equiv", AttrContent::kUnsafe}, {"rel", AttrContent::kUnsafe},
      {"type", AttrContent::kUnsafe},      {"pattern", AttrContent::kUnsafe},
      {"accept-charset", AttrContent::kUnsafe}, {"charset", AttrContent::kUnsafe},
      {"dirname", AttrContent::kUnsafe},   {"form", AttrContent::kUnsafe},
      {"formmethod", AttrContent::kUnsafe}, {"language", AttrContent::kUnsafe},
      {"method", AttrContent::kUnsafe},    {"sandbox", AttrContent::kUnsafe},
      {"target", AttrContent::kUnsafe},
  };
  if (auto it = kKnown.find(name); it != kKnown.end()) return it->second;
  // Any other name starting with "on" is treated as an event handler.
  if (name.starts_with("on")) return AttrContent::kJS;
  // Custom attributes whose names suggest a URL ("data-src", "imgurl").
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos)
    return AttrContent::kURL;
  return AttrContent::kPlain;
}

// Text with no colon is relative, and a '/' before the first colon means the colon is in the path,
// so both pass. Otherwise only http, https and mailto pass, in any case: "JavaScript:x" fails and
// "/a:b" passes.
bool IsSafeURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  auto ieq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             // Only x is lowered; y comes from a lowercase literal.
             return std::tolower(static_cast<unsigned char>(x)) == y;
           });
  };
  return ieq(scheme, "http") || ieq(scheme, "https") || ieq(scheme, "mailto");
}

// An escape of one to six hex digits becomes that character and may be followed by one white-space
// character, which is consumed. A backslash before any other character yields that character. A
// lone trailing backslash is dropped.
std::string DecodeCSS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  while (!s.empty()) {
    size_t i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    out.append(s.substr(0, i));
    s.remove_prefix(i);
    if (s.size() < 2) break;
    if (isHex(s[1])) {
      size_t j = 2;
      while (j < s.size() && j < 7 && isHex(s[j])) ++j;
      uint32_t r = 0;
      for (size_t k = 1; k < j; ++k) {
        char c = s[k];
        r = r * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      // Example: "\110000" reads 0x110000, which is out of range, so the last digit is given back:
      // U+11000 is written and "0" stays as text.
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      AppendRune(out, r);
      s.remove_prefix(j);
      // One white-space character (CRLF counting as one) may end the escape.
      if (!s.empty() && s[0] == '\r' && s.size() > 1 && s[1] == '\n') {
        s.remove_prefix(2);
      } else if (!s.empty() && isCSSSpace(s[0])) {
        s.remove_prefix(1);
      }
    } else {
      int w;
      // The escaped character may take several bytes; its width makes sure the whole character is
      // copied.
      DecodeRune(s, 1, w);
      out.append(s.substr(1, w));
      s.remove_prefix(1 + w);
    }
  }
  return out;
}

// Decodes decimal and hex numeric references and a fixed set of names, with the ';' optional. A
// name must match the whole run of letters and digits after '&', so "&ampx" stays as text. A '&'
// that starts no reference is copied as it is.
std::string HTMLUnescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  static const std::map<std::string_view, std::string_view> kNamed = {
      {"amp", "&"},    {"lt", "<"},      {"gt", ">"},      {"quot", "\""},  {"apos", "'"},
      {"nbsp", "\u00A0"}, {"sol", "/"},  {"bsol", "\\"},   {"lpar", "("},   {"rpar", ")"},
      {"lsqb", "["},   {"rsqb", "]"},    {"lbrace", "{"},  {"rbrace", "}"}, {"lcub", "{"},
      {"rcub", "}"},   {"colon", ":"},   {"semi", ";"},    {"comma", ","},  {"period", "."},
      {"excl", "!"},   {"quest", "?"},   {"num", "#"},     {"dollar", "$"}, {"percnt", "%"},
      {"ast", "*"},    {"plus", "+"},    {"equals", "="},  {"grave", "`"},  {"Tab", "\t"},
      {"NewLine", "\n"}, {"lowbar", "_"}, {"verbar", "|"}, {"vert", "|"},
      {"commat", "@"}, {"Hat", "^"},     {"lbrack", "["}, {"rbrack", "]"}, {"midast", "*"},
      {"QUOT", "\""},  {"AMP", "&"},     {"LT", "<"},      {"GT", ">"},    
      {"UnderBar", "_"}, {"VerticalLine", "|"},
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      size_t k = j;
      uint32_t r = 0;
      while (k < s.size() && (hex ? isHex(s[k]) : (s[k] >= '0' && s[k] <= '9'))) {
        char c = s[k];
        uint32_t d = c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20) - 'a' + 10);
        // Once r reaches 0x110000, further digits are consumed but ignored. This keeps r within 32
        // bits, and the out-of-range value then becomes U+FFFD.
        if (r < 0x110000) r = r * (hex ? 16 : 10) + d;
        ++k;
      }
      // With no digits, as in "&#;", only the '&' is copied, and the scan resumes at '#'.
      if (k == j) {
        out.push_back(s[i++]);
        continue;
      }
      if (k < s.size() && s[k] == ';') ++k;
      // Zero, values above U+10FFFF and surrogates become U+FFFD; "&#x41;" gives "A", while "&#0;"
      // gives U+FFFD.
      if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
      AppendRune(out, r);
      i = k;
      continue;
    }
    size_t k = j;
    while (k < s.size() && isASCIIAlnum(s[k])) ++k;
    auto it = kNamed.find(s.substr(j, k - j));
    if (it != kNamed.end()) {
      out += it->second;
      i = k < s.size() && s[k] == ';' ? k + 1 : k;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace captcha::tmpl::internal
