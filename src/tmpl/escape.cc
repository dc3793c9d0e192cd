/*
 * Works out, for every output action in a set of parsed HTML templates, which escapers it needs,
 * by following the HTML, JS, CSS and URL parse context through the template text. Each text piece
 * advances a Context through transition functions (tText, tTag, tJS, tCSS and others) chosen by
 * its state, and each action gets an escaper list chosen from the context at that point. Branch
 * ends are merged with join, and a range body gets a second speculative pass to check it can run
 * again. Each called template is cloned and escaped once per entry context; the results live in a
 * cache whose journal lets failed or speculative work be rolled back. EscapeEntry runs this from
 * the plain text context and requires the entry template to end back in text.
 */
#include "tmpl/escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "tmpl/escapers.h"
#include "tmpl/format.h"

namespace captcha::tmpl::internal {

namespace {

// Deepest nesting of lists, branches and template calls the escaper follows.
constexpr int kMaxEscapeDepth = 2000;
// Most nodes and text pieces the escaper looks at for one entry template.
constexpr uint64_t kMaxEscapeWork = 4'000'000;

// The order must match kStateNames, which describe indexes by the enum's integer value. kError
// carries a message in Context::err; kDead is the context after break or continue, and join
// ignores it.
enum class State : uint8_t {
  kText,
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kHTMLCmt,
  kRCDATA,
  kAttr,
  kURL,
  kSrcset,
  kJS,
  kJSDqStr,
  kJSSqStr,
  kJSTmplLit,
  kJSRegexp,
  kJSBlockCmt,
  kJSLineCmt,
  kJSHTMLOpenCmt,
  kJSHTMLCloseCmt,
  kCSS,
  kCSSDqStr,
  kCSSSqStr,
  kCSSDqURL,
  kCSSSqURL,
  kCSSURL,
  kCSSBlockCmt,
  kCSSLineCmt,
  kError,
  kDead,
};

// Indexed by static_cast<int>(State), so entries must stay in enum order.
constexpr const char* kStateNames[] = {
    "stateText",     "stateTag",        "stateAttrName",    "stateAfterName",      "stateBeforeValue",
    "stateHTMLCmt",  "stateRCDATA",     "stateAttr",        "stateURL",            "stateSrcset",
    "stateJS",       "stateJSDqStr",    "stateJSSqStr",     "stateJSTmplLit",      "stateJSRegexp",
    "stateJSBlockCmt", "stateJSLineCmt", "stateJSHTMLOpenCmt", "stateJSHTMLCloseCmt", "stateCSS",
    "stateCSSDqStr", "stateCSSSqStr",   "stateCSSDqURL",    "stateCSSSqURL",       "stateCSSURL",
    "stateCSSBlockCmt", "stateCSSLineCmt", "stateError",     "stateDead",
};

// Which byte ends the current attribute value; kNone means the context is not inside an attribute
// value, and kSpaceOrTagEnd marks an unquoted value.
enum class Delim : uint8_t { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
// kPreQuery means some non-space URL text came before any "?" or "#"; kQueryOrFrag comes after one
// of them; kUnknown comes from joining branches that disagree, and an action there is an error.
enum class URLPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
// Decides whether a following "/" starts a regexp or divides; kUnknown comes only from join, and
// tJS turns a "/" seen then into an error.
enum class JSCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class AttrKind : uint8_t { kNone, kScript, kScriptType, kStyle, kURL, kSrcset };
// Elements whose content is not ordinary HTML text and ends only at the matching end tag.
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

// Bounds how many "${" may be open at once and sizes Context::braces; one more "${" is an error in
// tJSTmplLit.
constexpr int kMaxTmplLitNesting = 4;

}  // namespace

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  URLPart url = URLPart::kNone;
  JSCtx js = JSCtx::kRegexp;
  AttrKind attr = AttrKind::kNone;
  Element element = Element::kNone;
  // Template literals: how many "${" are open, and the "{" open inside each.
  uint8_t nlit = 0;
  std::array<uint8_t, kMaxTmplLitNesting> braces{};
  std::string err;
  int err_line = 0;

  // err and err_line are ignored. braces is compared whole, which works because slots at or past
  // nlit are always kept zero by tJS and tJSTmplLit.
  bool eq(const Context& o) const {
    return state == o.state && delim == o.delim && url == o.url && js == o.js && attr == o.attr &&
           element == o.element && nlit == o.nlit && braces == o.braces;
  }
  // Used in cache keys, so two contexts that are eq give the same key. Only the first nlit brace
  // counts are appended; the default text context gives "0.0.0.0.0.0.0".
  std::string key() const {
    std::string k = fmt::format("{}.{}.{}.{}.{}.{}.{}", static_cast<int>(state), static_cast<int>(delim),
                                static_cast<int>(url), static_cast<int>(js), static_cast<int>(attr),
                                static_cast<int>(element), static_cast<int>(nlit));
    for (int i = 0; i < nlit; ++i) k += fmt::format(".{}", braces[i]);
    return k;
  }
  // Used in error messages; only fields that differ from their defaults appear, as raw numbers. A
  // double-quoted value in a script tag prints "{stateAttr delim1 element1}". nlit and braces are
  // not shown.
  std::string describe() const {
    std::string s = "{";
    s += kStateNames[static_cast<int>(state)];
    if (delim != Delim::kNone) s += fmt::format(" delim{}", static_cast<int>(delim));
    if (url != URLPart::kNone) s += fmt::format(" urlPart{}", static_cast<int>(url));
    if (js != JSCtx::kRegexp) s += fmt::format(" jsCtx{}", static_cast<int>(js));
    if (attr != AttrKind::kNone) s += fmt::format(" attr{}", static_cast<int>(attr));
    if (element != Element::kNone) s += fmt::format(" element{}", static_cast<int>(element));
    s += "}";
    return s;
  }
};

namespace {

Context errorContext(std::string msg, int line = 0) {
  // All other fields keep their defaults, so two error contexts compare eq whatever their
  // messages.
  Context c;
  c.state = State::kError;
  c.err = std::move(msg);
  c.err_line = line;
  return c;
}

// The error context "<what>: <s quoted>".
Context unfinishedContext(std::string_view what, std::string_view s) {
  std::string q;
  AppendQuoted(q, s);
  return errorContext(fmt::format("{}: {}", what, q));
}

// escapeText drops the text of these states when it is not inside an attribute value.
bool isComment(State s) {
  switch (s) {
    case State::kHTMLCmt:
    case State::kJSBlockCmt:
    case State::kJSLineCmt:
    case State::kJSHTMLOpenCmt:
    case State::kJSHTMLCloseCmt:
    case State::kCSSBlockCmt:
    case State::kCSSLineCmt: return true;
    default: return false;
  }
}

// Inside these states a "</script" is literal data, so tSpecialTagEnd leaves it alone and
// escapeText rewrites it with escapeScriptTags.
bool isInScriptLiteral(State s) {
  return s == State::kJSDqStr || s == State::kJSSqStr || s == State::kJSTmplLit || s == State::kJSRegexp;
}

bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiAlphaNum(char c) { return asciiAlpha(c) || (c >= '0' && c <= '9'); }
bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only s is lowered, so prefix must already be lowercase.
bool iequalPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

// Returns s.size() when the rest of s is all white space.
size_t eatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && isHTMLSpace(s[i])) ++i;
  return i;
}

// Gives s.size() instead of npos, so callers can test for "not found" against the length.
size_t indexAny(std::string_view s, std::string_view chars) {
  size_t i = s.find_first_of(chars);
  return i == std::string_view::npos ? s.size() : i;
}

// The state after the ">" of a start tag; end tags carry kNone and lead back to kText.
State elementContentType(Element e) {
  switch (e) {
    case Element::kScript: return State::kJS;
    case Element::kStyle: return State::kCSS;
    case Element::kTextarea:
    case Element::kTitle: return State::kRCDATA;
    default: return State::kText;
  }
}

// The state that begins an attribute value of the given kind; names with no special kind hold
// plain values.
State attrStartState(AttrKind a) {
  switch (a) {
    case AttrKind::kScript: return State::kJS;
    case AttrKind::kStyle: return State::kCSS;
    case AttrKind::kURL: return State::kURL;
    case AttrKind::kSrcset: return State::kSrcset;
    default: return State::kAttr;
  }
}

// An unquoted value ends at HTML white space or ">".
std::string_view delimEnds(Delim d) {
  switch (d) {
    case Delim::kDoubleQuote: return "\"";
    case Delim::kSingleQuote: return "'";
    default: return std::string_view(" \t\n\f\r>", 6);
  }
}

// The script "type" values that mean JavaScript (or JSON data). An empty
// type means JavaScript too.
bool isJSType(std::string_view t) {
  // Parameters after ";" are dropped, then the rest is lowered and trimmed; " Text/JavaScript;
  // charset=utf-8" becomes "text/javascript" and matches. An all-space value trims to "" and
  // counts as JavaScript.
  std::string m;
  for (char c : t.substr(0, t.find(';'))) m.push_back(lower(c));
  size_t b = m.find_first_not_of(" \t\n\f\r");
  size_t e = m.find_last_not_of(" \t\n\f\r");
  m = b == std::string::npos ? "" : m.substr(b, e - b + 1);
  static const char* const kTypes[] = {
      "",
      "application/ecmascript",
      "application/javascript",
      "application/json",
      "application/ld+json",
      "application/x-ecmascript",
      "application/x-javascript",
      "module",
      "text/ecmascript",
      "text/javascript",
      "text/javascript1.0",
      "text/javascript1.1",
      "text/javascript1.2",
      "text/javascript1.3",
      "text/javascript1.4",
      "text/javascript1.5",
      "text/jscript",
      "text/livescript",
      "text/x-ecmascript",
      "text/x-javascript",
  };
  for (const char* k : kTypes)
    if (m == k) return true;
  return false;
}

// Reads a tag name at s[i]; returns its end and the element it names.
size_t eatTagName(std::string_view s, size_t i, Element& e) {
  // When s[i] is not a letter nothing is read and i comes back unchanged, which tText uses to tell
  // that a "<" starts no tag.
  e = Element::kNone;
  if (i >= s.size() || !asciiAlpha(s[i])) return i;
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (asciiAlphaNum(x)) {
      ++j;
      continue;
    }
    // ":" or "-" belongs to the name only when a letter or digit follows, so "svg:rect" and
    // "my-el" are read whole but "a-" ends before the "-".
    if ((x == ':' || x == '-') && j + 1 < s.size() && asciiAlphaNum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  std::string name;
  for (char c : s.substr(i, j - i)) name.push_back(lower(c));
  // Any other name gives kNone, whose content is ordinary text.
  if (name == "script") e = Element::kScript;
  else if (name == "style") e = Element::kStyle;
  else if (name == "textarea") e = Element::kTextarea;
  else if (name == "title") e = Element::kTitle;
  return j;
}

// Reads an attribute name; returns npos with `err` set for characters that
// have no place in one.
size_t eatAttrName(std::string_view s, size_t i, std::string& err) {
  // The name runs to white space, "=" or ">", or to the end of s when it may go on in the next
  // piece.
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>': return j;
      case '\'':
      case '"':
      case '<': {
        std::string q;
        AppendQuoted(q, s.substr(j, 1));
        std::string ctx;
        // The message quotes the first 32 bytes of the whole piece, starting at its beginning
        // rather than at i.
        AppendQuoted(ctx, s.substr(0, std::min<size_t>(s.size(), 32)));
        err = fmt::format("{} in attribute name: {}", q, ctx);
        return std::string_view::npos;
      }
      default: break;
    }
  }
  return s.size();
}

using Transition = size_t (*)(Context& c, std::string_view s);

// Searches for the next "<" that starts a comment or a start or end tag; a lone "<", or "<" or
// "</" at the very end of the piece, consumes everything and leaves the context unchanged. On a
// match the context is reset, and end tags record no element so their ">" leads back to plain
// text. For "a < b<p>" the first "<" is followed by a space, eatTagName returns its index
// unchanged, the search goes on, and "<p" yields kTag at index 6.
size_t tText(Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) return s.size();
    if (s.substr(i).starts_with("<!--")) {
      c = Context{};
      c.state = State::kHTMLCmt;
      return i + 4;
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return s.size();
      end = true;
      ++i;
    }
    Element e;
    size_t j = eatTagName(s, i, e);
    if (j != i) {
      if (end) e = Element::kNone;
      c = Context{};
      c.state = State::kTag;
      c.element = e;
      return j;
    }
    k = j;
  }
}

// Handles one token inside a tag: white space is skipped, ">" enters the element's content state,
// and otherwise one attribute name is read and classified for the value that may follow it.
size_t tTag(Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  if (s[i] == '>') {
    Element e = c.element;
    c = Context{};
    c.state = elementContentType(e);
    c.element = e;
    return i + 1;
  }
  std::string err;
  size_t j = eatAttrName(s, i, err);
  if (j == std::string_view::npos) {
    c = errorContext(err);
    return s.size();
  }
  // A name of zero length means the byte at i is one eatAttrName stops at, such as "=", which
  // cannot start a name.
  if (i == j) {
    std::string q;
    AppendQuoted(q, s.substr(i));
    c = errorContext(fmt::format("expected space, attr name, or end of tag, but got {}", q));
    return s.size();
  }
  std::string name;
  for (char ch : s.substr(i, j - i)) name.push_back(lower(ch));
  AttrKind attr = AttrKind::kNone;
  // "type" on a script element is tracked on its own so that contextAfterText can turn script
  // content off for non-JS types.
  if (c.element == Element::kScript && name == "type") {
    attr = AttrKind::kScriptType;
  } else {
    switch (AttrType(name)) {
      case AttrContent::kURL: attr = AttrKind::kURL; break;
      case AttrContent::kCSS: attr = AttrKind::kStyle; break;
      case AttrContent::kJS: attr = AttrKind::kScript; break;
      case AttrContent::kSrcset: attr = AttrKind::kSrcset; break;
      default: break;
    }
  }
  Element e = c.element;
  c = Context{};
  // A name that reaches the end of the piece may go on in the next piece, so the context stays in
  // kAttrName.
  c.state = j == s.size() ? State::kAttrName : State::kAfterName;
  c.element = e;
  c.attr = attr;
  return j;
}

// Continues an attribute name split across pieces, as when an action forms part of the name; it
// stays in kAttrName while the whole piece is name.
size_t tAttrName(Context& c, std::string_view s) {
  std::string err;
  size_t i = eatAttrName(s, 0, err);
  if (i == std::string_view::npos) {
    c = errorContext(err);
    return s.size();
  }
  if (i != s.size()) c.state = State::kAfterName;
  return i;
}

// Anything but "=" after the name means the attribute had no value; the context goes back to kTag
// without consuming that byte, so tTag reads it.
size_t tAfterName(Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  if (s[i] != '=') {
    // A valueless attribute, or the end of the tag.
    c.state = State::kTag;
    return i;
  }
  c.state = State::kBeforeValue;
  return i + 1;
}

// An opening quote is consumed, but the first byte of an unquoted value is not, so the value's own
// transition reads it.
size_t tBeforeValue(Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  Delim d = Delim::kSpaceOrTagEnd;
  if (s[i] == '\'') {
    d = Delim::kSingleQuote;
    ++i;
  } else if (s[i] == '"') {
    d = Delim::kDoubleQuote;
    ++i;
  }
  c.state = attrStartState(c.attr);
  c.delim = d;
  return i;
}

// The comment closes only at "-->", and afterwards the context is fresh text.
size_t tHTMLCmt(Context& c, std::string_view s) {
  size_t i = s.find("-->");
  if (i == std::string_view::npos) return s.size();
  c = Context{};
  return i + 3;
}

// Consumes the whole piece unchanged; the ends of these states are found elsewhere, by the
// delimiter search in contextAfterText or by tSpecialTagEnd.
size_t tAll(Context&, std::string_view s) { return s.size(); }

// Only c.url changes. A "?" or "#" anywhere moves to kQueryOrFrag, which is never left; otherwise
// any non-space text moves kNone to kPreQuery. For "/a?b" the result is kQueryOrFrag.
size_t tURL(Context& c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url = URLPart::kQueryOrFrag;
  } else if (eatWhiteSpace(s, 0) != s.size() && c.url == URLPart::kNone) {
    c.url = URLPart::kPreQuery;
  }
  return s.size();
}

// Bytes of 0x80 and above count as identifier parts, so a multi-byte UTF-8 identifier is treated
// as a word.
bool isJSIdentPart(char c) {
  return c == '$' || c == '_' || asciiAlphaNum(c) || static_cast<unsigned char>(c) >= 0x80;
}

// Whether a "/" after the JS text `s` starts a regexp or is a division.
JSCtx nextJSCtx(std::string_view s, JSCtx preceding) {
  // Trim JS white space, U+2028 and U+2029 included.
  for (;;) {
    // U+2028 and U+2029 take three bytes each in UTF-8, hence remove_suffix(3).
    if (!s.empty() && (s.back() == '\t' || s.back() == '\n' || s.back() == '\f' || s.back() == '\r' ||
                       s.back() == ' ' || s.back() == '\v')) {
      s.remove_suffix(1);
    } else if (s.ends_with("\u2028") || s.ends_with("\u2029")) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  // Text that is empty after trimming leaves the previous decision in force, so a "/" can depend
  // on text from an earlier piece.
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      // Counts the run of the same sign at the end: "i++" has two, an even count, so "/" divides;
      // "a +" has one, so it is a binary operator and "/" starts a regexp.
      return ((n - start) & 1) == 1 ? JSCtx::kRegexp : JSCtx::kDivOp;
    }
    case '.':
      // A "." after a digit ends a number such as "1.", after which "/" divides.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JSCtx::kDivOp;
      return JSCtx::kRegexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}': return JSCtx::kRegexp;
    default: {
      // After ")", "]" or an identifier the last word is checked; keywords after which an
      // expression comes, such as "return", give kRegexp, and other words such as "x" give kDivOp.
      size_t j = n;
      while (j > 0 && isJSIdentPart(s[j - 1])) --j;
      std::string_view word = s.substr(j);
      static const char* const kKeywords[] = {"break", "case",   "continue", "delete", "do",
                                              "else",  "finally", "in",      "instanceof", "return",
                                              "throw", "try",    "typeof",   "void"};
      for (const char* k : kKeywords)
        if (word == k) return JSCtx::kRegexp;
      return JSCtx::kDivOp;
    }
  }
}

size_t tJS(Context& c, std::string_view s) {
  // These are the only bytes that can change the state; the text before the first of them only
  // updates the regexp-or-division decision.
  size_t i = s.find_first_of("\"'`/{}<-");
  if (i == std::string_view::npos) {
    c.js = nextJSCtx(s, c.js);
    return s.size();
  }
  c.js = nextJSCtx(s.substr(0, i), c.js);
  switch (s[i]) {
    case '"':
      c.state = State::kJSDqStr;
      // A quoted literal is a value, but that is recorded when the literal closes, since
      // tJSDelimited and tJSTmplLit set kDivOp then.
      c.js = JSCtx::kRegexp;
      break;
    case '\'':
      c.state = State::kJSSqStr;
      c.js = JSCtx::kRegexp;
      break;
    case '`':
      c.state = State::kJSTmplLit;
      c.js = JSCtx::kRegexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::kJSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::kJSBlockCmt;
        ++i;
      } else if (c.js == JSCtx::kRegexp) {
        c.state = State::kJSRegexp;
      } else if (c.js == JSCtx::kDivOp) {
        // The "/" just read is a division operator, so a "/" that follows it would start a regexp.
        c.js = JSCtx::kRegexp;
      } else {
        std::string q;
        AppendQuoted(q, s.substr(i, 32));
        c = errorContext(fmt::format("'/' could start a division or regexp: {}", q));
        return s.size();
      }
      break;
    case '{':
      if (c.nlit > 0) {
        // Each count is a uint8_t, so 255 open braces is the limit.
        if (c.braces[c.nlit - 1] == 255) {
          c = errorContext("too many nested braces in a JS template literal");
          return s.size();
        }
        ++c.braces[c.nlit - 1];
      }
      c.js = JSCtx::kRegexp;
      break;
    case '}':
      if (c.nlit > 0) {
        if (c.braces[c.nlit - 1] == 0) {
          // The end of a "${...}": back inside the template literal.
          --c.nlit;
          // Clears the popped slot so slots past nlit stay zero, as eq and key need.
          c.braces[c.nlit] = 0;
          c.state = State::kJSTmplLit;
          return i + 1;
        }
        --c.braces[c.nlit - 1];
      }
      c.js = JSCtx::kRegexp;
      break;
    // "<!--" and "-->" inside script are treated as line comments, the same way tLineCmt ends
    // them.
    case '<':
      if (s.substr(i).starts_with("<!--")) {
        c.state = State::kJSHTMLOpenCmt;
        i += 3;
      }
      break;
    case '-':
      if (s.substr(i).starts_with("-->")) {
        c.state = State::kJSHTMLCloseCmt;
        i += 2;
      }
      break;
    default: break;
  }
  // Returns just past the byte or token handled, so the next step starts in the new state.
  return i + 1;
}

// JS strings and regexp literals.
size_t tJSDelimited(Context& c, std::string_view s) {
  // One transition serves both string kinds and regexps, with the ending quote or "/" and the
  // bytes that need care chosen by state.
  std::string_view specials = "\\\"";
  if (c.state == State::kJSSqStr) specials = "\\'";
  if (c.state == State::kJSRegexp) specials = "\\/[]";
  size_t k = 0;
  bool in_charset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        // A backslash at the end of a piece has nothing to escape within it, for example when an
        // action follows it, and that is an error.
        if (i == s.size()) {
          c = unfinishedContext("unfinished escape sequence in JS string", s);
          return s.size();
        }
        break;
      case '[': in_charset = true; break;
      case ']': in_charset = false; break;
      case '/':
        // "</script" inside a regexp does not end it; escapeText rewrites it.
        if (i > 0 && iequalPrefix(s.substr(i - 1), "</script")) {
          ++i;
        } else if (!in_charset) {
          c.state = State::kJS;
          c.js = JSCtx::kDivOp;
          return i + 1;
        }
        break;
      default:
        if (!in_charset) {
          c.state = State::kJS;
          c.js = JSCtx::kDivOp;
          return i + 1;
        }
    }
    k = i + 1;
  }
  // A charset still open at the end of the piece is an error, so an action may not appear inside
  // "[...]" of a regexp.
  if (in_charset) {
    c = unfinishedContext("unfinished JS regexp charset", s);
    return s.size();
  }
  return s.size();
}

// A backtick closes the literal as a value; "${" opens a substitution by pushing a new brace count
// of zero and returning to JS. For "`a${" the result is nlit 1, braces[0] 0, state kJS.
size_t tJSTmplLit(Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("\\`$", k);
    if (i == std::string_view::npos) return s.size();
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) {
          c = unfinishedContext("unfinished escape sequence in JS string", s);
          return s.size();
        }
        break;
      case '`':
        c.state = State::kJS;
        c.js = JSCtx::kDivOp;
        return i + 1;
      case '$':
        if (i + 1 < s.size() && s[i + 1] == '{') {
          if (c.nlit == kMaxTmplLitNesting) {
            c = errorContext("JS template literals nested too deeply");
            return s.size();
          }
          c.braces[c.nlit++] = 0;
          c.state = State::kJS;
          c.js = JSCtx::kRegexp;
          return i + 2;
        }
        break;
    }
    k = i + 1;
  }
}

size_t tBlockCmt(Context& c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return s.size();
  c.state = c.state == State::kJSBlockCmt ? State::kJS : State::kCSS;
  return i + 2;
}

size_t tLineCmt(Context& c, std::string_view s) {
  size_t i;
  State end;
  if (c.state == State::kCSSLineCmt) {
    // CSS comments end at "\n", "\f" or "\r"; JS line comments and the HTML-like ones end at "\n",
    // "\r", U+2028 or U+2029.
    i = s.find_first_of("\n\f\r");
    end = State::kCSS;
  } else {
    i = s.find_first_of("\n\r");
    size_t ls = s.find("\u2028"), ps = s.find("\u2029");
    // npos is the largest size_t, so std::min yields the earliest terminator found, or npos when
    // there is none.
    i = std::min({i, ls, ps});
    end = State::kJS;
  }
  if (i == std::string_view::npos) return s.size();
  c.state = end;
  // The line terminator is not part of the comment.
  return i;
}

bool isCSSNmcharByte(char c) {
  return asciiAlphaNum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The keyword must not be the tail of a longer name: "background:url" ends with "url", but "xurl"
// does not, since "x" is a name byte.
bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  size_t i = b.size() - kw.size();
  if (i != 0 && isCSSNmcharByte(b[i - 1])) return false;
  return iequalPrefix(b.substr(i), kw);
}

// Skips ordinary CSS and stops at the bytes that open a string, a comment or a "url(" body; a "("
// after any other word and a lone "/" are passed over.
size_t tCSS(Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return s.size();
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && isHTMLSpace(p.back())) p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          // White space after "url(" is skipped, and a quote there picks the quoted URL state;
          // otherwise the unquoted URL body starts at j.
          size_t j = eatWhiteSpace(s, i + 1);
          if (j != s.size() && s[j] == '"') {
            c.state = State::kCSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = State::kCSSSqURL;
            ++j;
          } else {
            c.state = State::kCSSURL;
          }
          c.url = URLPart::kNone;
          return j;
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::kCSSLineCmt;
            return i + 2;
          }
          if (s[i + 1] == '*') {
            c.state = State::kCSSBlockCmt;
            return i + 2;
          }
        }
        break;
      case '"':
        c.state = State::kCSSDqStr;
        c.url = URLPart::kNone;
        return i + 1;
      case '\'':
        c.state = State::kCSSSqStr;
        c.url = URLPart::kNone;
        return i + 1;
    }
    k = i + 1;
  }
}

// Handles CSS strings and url(...) bodies; an unquoted url ends at white space or ")". The text of
// each stretch is CSS-decoded and passed to tURL, which only updates c.url, so an action later in
// the string gets URL-aware escaping.
size_t tCSSStr(Context& c, std::string_view s) {
  std::string_view end_and_esc;
  switch (c.state) {
    case State::kCSSDqStr:
    case State::kCSSDqURL: end_and_esc = "\\\""; break;
    case State::kCSSSqStr:
    case State::kCSSSqURL: end_and_esc = "\\'"; break;
    default: end_and_esc = "\\\t\n\f\r )"; break;
  }
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(end_and_esc, k);
    if (i == std::string_view::npos) {
      tURL(c, DecodeCSS(s.substr(k)));
      return s.size();
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        c = unfinishedContext("unfinished escape sequence in CSS string", s);
        return s.size();
      }
    } else {
      c.state = State::kCSS;
      c.url = URLPart::kNone;
      return i + 1;
    }
    // Decodes up to and including the escaped byte, then goes on searching after it.
    tURL(c, DecodeCSS(s.substr(0, i + 1)));
    k = i + 1;
  }
}

// Picks the transition for a state; several states share one function, which reads c.state to
// choose its end bytes.
Transition transitionFor(State s) {
  switch (s) {
    case State::kText: return tText;
    case State::kTag: return tTag;
    case State::kAttrName: return tAttrName;
    case State::kAfterName: return tAfterName;
    case State::kBeforeValue: return tBeforeValue;
    case State::kHTMLCmt: return tHTMLCmt;
    case State::kURL: return tURL;
    case State::kJS: return tJS;
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSRegexp: return tJSDelimited;
    case State::kJSTmplLit: return tJSTmplLit;
    case State::kJSBlockCmt:
    case State::kCSSBlockCmt: return tBlockCmt;
    case State::kJSLineCmt:
    case State::kJSHTMLOpenCmt:
    case State::kJSHTMLCloseCmt:
    case State::kCSSLineCmt: return tLineCmt;
    case State::kCSS: return tCSS;
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL: return tCSSStr;
    default: return tAll;  // RCDATA, attribute values, srcset, error, dead
  }
}

const char* specialTagName(Element e) {
  switch (e) {
    case Element::kScript: return "script";
    case Element::kStyle: return "style";
    case Element::kTextarea: return "textarea";
    case Element::kTitle: return "title";
    default: return nullptr;
  }
}

// The index of the end tag "</tag" followed by a separator, or npos.
size_t indexTagEnd(std::string_view s, std::string_view tag) {
  // Matches "</" and the tag name case-insensitively, followed by ">", "/" or white space; a name
  // at the very end of s, with nothing after it, does not count. In "x</Script >" the result is 1.
  size_t from = 0;
  for (;;) {
    size_t i = s.find("</", from);
    if (i == std::string_view::npos) return i;
    std::string_view rest = s.substr(i + 2);
    if (iequalPrefix(rest, tag) && rest.size() > tag.size()) {
      char sep = rest[tag.size()];
      if (sep == '>' || sep == '/' || isHTMLSpace(sep)) return i;
    }
    from = i + 2;
  }
}

// In the content of a script, style, title or textarea element: the length
// of the content up to its end tag (and the context there).
size_t tSpecialTagEnd(Context& c, std::string_view s) {
  // Returns 0 when the end tag starts the piece, which contextAfterText uses to step back to plain
  // text without consuming anything.
  if (c.element != Element::kNone) {
    // End tags inside JS strings and comments are left for escapeText.
    if (c.element == Element::kScript && (isInScriptLiteral(c.state) || isComment(c.state))) return s.size();
    size_t i = indexTagEnd(s, specialTagName(c.element));
    if (i != std::string_view::npos) {
      c = Context{};
      return i;
    }
  }
  return s.size();
}

// The context after the text s in context c, and how much of s that takes.
Context contextAfterText(const Context& c, std::string_view s, size_t& n) {
  // Outside an attribute value the text is first cut at any end tag of the current special
  // element, and the state's transition runs on what comes before it. At an end tag the reset text
  // context is returned with nothing consumed, so the next step's tText reads the end tag.
  if (c.delim == Delim::kNone) {
    Context c1 = c;
    size_t i = tSpecialTagEnd(c1, s);
    if (i == 0) {
      n = 0;
      return c1;
    }
    Context c2 = c;
    n = transitionFor(c2.state)(c2, s.substr(0, i));
    return c2;
  }
  // Inside an attribute value.
  size_t i = indexAny(s, delimEnds(c.delim));
  // Quotes, "<", "=" and backticks cannot appear unquoted in a value, so the whole piece becomes
  // an error.
  if (c.delim == Delim::kSpaceOrTagEnd) {
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      std::string q, v;
      AppendQuoted(q, s.substr(j, 1));
      AppendQuoted(v, s.substr(0, i));
      n = s.size();
      return errorContext(fmt::format("{} in unquoted attr: {}", q, v));
    }
  }
  if (i == s.size()) {
    // The value goes on: follow its decoded text.
    Context c1 = c;
    // Entities are decoded first, so "&quot;" in a value counts as a quote; transitions then run
    // until the decoded text is used up or a step makes no progress. n covers the whole raw piece.
    std::string u = HTMLUnescape(s);
    std::string_view rest = u;
    while (!rest.empty()) {
      State before = c1.state;
      size_t k = transitionFor(c1.state)(c1, rest);
      if (k == 0 && c1.state == before) break;
      rest.remove_prefix(std::min(k, rest.size()));
    }
    n = s.size();
    return c1;
  }
  Element e = c.element;
  // The content of a script whose type is not JS is not JS.
  if (c.state == State::kAttr && c.element == Element::kScript && c.attr == AttrKind::kScriptType &&
      !isJSType(s.substr(0, i)))
    e = Element::kNone;
  // A closing quote belongs to the value and is consumed; a space or ">" ending an unquoted value
  // is left for tTag.
  if (c.delim != Delim::kSpaceOrTagEnd) ++i;
  Context c1;
  c1.state = State::kTag;
  c1.element = e;
  n = i;
  return c1;
}

// Where an action stands before a value, the context it gives.
Context nudge(Context c) {
  // Where an action sits before an attribute value is known, moves the context to where that value
  // lands: inside a tag it becomes an attribute name; after "=" it starts an unquoted value; after
  // a bare name it starts another attribute name.
  switch (c.state) {
    case State::kTag: c.state = State::kAttrName; break;
    case State::kBeforeValue:
      c.state = attrStartState(c.attr);
      c.delim = Delim::kSpaceOrTagEnd;
      c.attr = AttrKind::kNone;
      break;
    case State::kAfterName:
      c.state = State::kAttrName;
      c.attr = AttrKind::kNone;
      break;
    default: break;
  }
  return c;
}

Context join(const Context& a, const Context& b, int line, std::string_view node_name) {
  // Errors win over everything, and a dead branch never reaches the end, so the other side is
  // taken.
  if (a.state == State::kError) return a;
  if (b.state == State::kError) return b;
  if (a.state == State::kDead) return b;
  if (b.state == State::kDead) return a;
  if (a.eq(b)) return a;
  Context c = a;
  // Contexts that differ only in URL part join with kUnknown, so a later action in the URL fails,
  // while plain text can go on.
  c.url = b.url;
  if (c.eq(b)) {
    c.url = URLPart::kUnknown;
    return c;
  }
  c = a;
  c.js = b.js;
  if (c.eq(b)) {
    c.js = JSCtx::kUnknown;
    return c;
  }
  // A nudged context may join an unnudged one: "<p title={{if .C}}{{.}}{{end}}".
  Context na = nudge(a), nb = nudge(b);
  // The retry is attempted only when nudging changed at least one side, so it cannot recurse
  // without end.
  if (!(na.eq(a) && nb.eq(b))) {
    Context e = join(na, nb, line, node_name);
    if (e.state != State::kError) return e;
  }
  // In fmt "{{" and "}}" print single braces, so the node name appears as "{{if}}".
  return errorContext(fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", node_name,
                                  a.describe(), b.describe()),
                      line);
}

// Matches "<script" and "</script" case-insensitively.
bool containsSpecialScriptTag(std::string_view s) {
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    std::string_view r = s.substr(i + 1);
    if (!r.empty() && r[0] == '/') r.remove_prefix(1);
    if (iequalPrefix(r, "script")) return true;
  }
  return false;
}

// "<script" and "</script" become "\x3Cscript" and "\x3C/script".
void escapeScriptTags(std::string& out, std::string_view s) {
  // Only the "<" is replaced; "a</script>" becomes "a\x3C/script>". written marks how much of s is
  // already copied.
  size_t written = 0;
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    std::string_view r = s.substr(i + 1);
    bool slash = !r.empty() && r[0] == '/';
    if (slash) r.remove_prefix(1);
    if (iequalPrefix(r, "script")) {
      out.append(s.substr(written, i - written));
      out += "\\x3C";
      written = i + 1;
    }
  }
  out.append(s.substr(written));
}

}  // namespace

struct Escaper::Derived {
  // The body is owned here; pointers handed out by escapeTree and EscapeEntry point into it and
  // stay valid until rollback erases the entry.
  Context out;
  std::unique_ptr<Body> body;
};

struct Escaper::Impl {
  // Bodies here are never changed; each escaped use gets its own clone in cache.
  const std::map<std::string, Body, std::less<>>& templates;
  std::map<std::string, Derived> cache;  // key: name + "\0" + context key
  std::vector<std::string> journal;      // cache keys in order of insertion
  // A stack with one set for each template body being escaped, holding the cache keys of the calls
  // it makes; escapeTemplateBody uses it to detect recursion.
  std::vector<std::set<std::string>> called;
  // Above zero during a range re-entry pass, when nodes must not be annotated because that pass is
  // undone.
  int speculative = 0;
  int depth = 0;
  uint64_t work = 0;
  const Body* current = nullptr;  // the body being escaped, for messages

  struct RangeContext {
    std::vector<std::pair<Context, int>> breaks, continues;
  };
  // One entry per enclosing range, collecting the contexts at its break and continue nodes.
  std::vector<RangeContext> ranges;

  explicit Impl(const std::map<std::string, Body, std::less<>>& t) : templates(t) {}

  std::string location(int line) const {
    return fmt::format("html/template:{}:{}", current ? current->file_name : "", line);
  }
  Context fail(int line, std::string_view msg) { return errorContext(fmt::format("{}: {}", location(line), msg), line); }

  // Erases cache entries added after mark, newest first, including their cloned bodies.
  void rollback(size_t mark) {
    while (journal.size() > mark) {
      cache.erase(journal.back());
      journal.pop_back();
    }
  }

  // Counts every node and every text step; past kMaxEscapeWork the context becomes an error, which
  // the callers then pass up.
  bool tooMuch(Context& c, int line) {
    if (++work > kMaxEscapeWork) {
      c = fail(line, "templates too complex to escape");
      return true;
    }
    return false;
  }

  struct DepthGuard {
    Impl& impl;
    // Restores depth on every return path, including the early error returns.
    explicit DepthGuard(Impl& i) : impl(i) { ++impl.depth; }
    ~DepthGuard() { --impl.depth; }
  };

  Context escapeList(Context c, ListNode& list) {
    DepthGuard g(*this);
    if (depth > kMaxEscapeDepth) return fail(list.line, "templates nested too deeply to escape");
    for (auto& n : list.nodes) {
      c = escapeNode(c, *n);
      // Nodes after break or continue cannot run, and after an error there is nothing more to
      // learn.
      if (c.state == State::kDead || c.state == State::kError) break;
    }
    return c;
  }

  Context escapeNode(Context c, Node& n) {
    if (tooMuch(c, n.line)) return c;
    switch (n.type) {
      case NodeType::kText: return escapeText(c, static_cast<TextNode&>(n));
      case NodeType::kAction: return escapeAction(c, static_cast<ActionNode&>(n));
      case NodeType::kIf: return escapeBranch(c, static_cast<BranchNode&>(n), "if");
      case NodeType::kWith: return escapeBranch(c, static_cast<BranchNode&>(n), "with");
      case NodeType::kRange: return escapeBranch(c, static_cast<BranchNode&>(n), "range");
      case NodeType::kList: return escapeList(c, static_cast<ListNode&>(n));
      case NodeType::kTemplate: return escapeTemplateCall(c, static_cast<TemplateNode&>(n));
      case NodeType::kBreak:
      case NodeType::kContinue: {
        if (!ranges.empty()) {
          // The context is recorded in the innermost range so joinRange can merge it into the
          // loop's end context.
          auto& r = ranges.back();
          (n.type == NodeType::kBreak ? r.breaks : r.continues).emplace_back(c, n.line);
        }
        // A dead context makes join take the other branch's end.
        Context d;
        d.state = State::kDead;
        return d;
      }
    }
    return c;
  }

  Context escapeAction(Context c, ActionNode& a) {
    const Pipe& pipe = *a.pipe;
    // Context is unchanged and no escapers are set, since the action prints nothing.
    if (!pipe.decl.empty()) return c;  // a variable assignment, not an output
    c = nudge(c);
    // The built-in escapers may only end a pipeline.
    for (size_t i = 0; i < pipe.cmds.size(); ++i) {
      // Each command is assumed to have at least one argument. Only the built-ins html and
      // urlquery are checked, and only when no function replaces them.
      const Arg& first = pipe.cmds[i].args[0];
      if (first.type != ArgType::kIdentifier || first.func != nullptr) continue;
      if (first.builtin != Builtin::kHTML && first.builtin != Builtin::kURLQuery) continue;
      // They are allowed only as the last command, and html is also refused in an unquoted
      // attribute value.
      if (i + 1 < pipe.cmds.size() ||
          (c.state == State::kAttr && c.delim == Delim::kSpaceOrTagEnd && first.builtin == Builtin::kHTML))
        return fail(a.line, fmt::format("predefined escaper \"{}\" disallowed in template", first.name));
    }
    std::vector<Esc> s;
    switch (c.state) {
      case State::kError: return c;
      case State::kURL:
      case State::kCSSDqStr:
      case State::kCSSSqStr:
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL:
        // A URL with nothing yet gets a filter first; for example href="{{.}}" gives kURLFilter,
        // kURLNormalize and then kAttr for the double-quote delimiter.
        switch (c.url) {
          case URLPart::kNone:
            s.push_back(Esc::kURLFilter);
            [[fallthrough]];
          case URLPart::kPreQuery:
            if (c.state == State::kCSSDqStr || c.state == State::kCSSSqStr) {
              s.push_back(Esc::kCSS);
            } else {
              s.push_back(Esc::kURLNormalize);
            }
            break;
          case URLPart::kQueryOrFrag: s.push_back(Esc::kURLEscape); break;
          case URLPart::kUnknown:
            return fail(a.line, fmt::format("{{{{{}}}}} appears in an ambiguous context within a URL", pipe.text));
        }
        break;
      case State::kJS:
        // The action prints a value, so a "/" right after it divides.
        s.push_back(Esc::kJSVal);
        // A "/" after a value divides.
        c.js = JSCtx::kDivOp;
        break;
      case State::kJSDqStr:
      case State::kJSSqStr: s.push_back(Esc::kJSStr); break;
      case State::kJSTmplLit: s.push_back(Esc::kJSTmplLit); break;
      case State::kJSRegexp: s.push_back(Esc::kJSRegexp); break;
      case State::kCSS: s.push_back(Esc::kCSSValue); break;
      case State::kText: s.push_back(Esc::kHTML); break;
      case State::kRCDATA: s.push_back(Esc::kRCDATA); break;
      // Plain attribute values need only the delimiter escaper added below.
      case State::kAttr: break;
      case State::kAttrName:
      case State::kTag:
        // An action inside a tag prints an attribute name, and the text after it continues that
        // name.
        c.state = State::kAttrName;
        s.push_back(Esc::kNameFilter);
        break;
      case State::kSrcset: s.push_back(Esc::kSrcset); break;
      default:
        if (isComment(c.state)) {
          s.push_back(Esc::kComment);
        } else {
          return fail(a.line, fmt::format("unexpected state {}", kStateNames[static_cast<int>(c.state)]));
        }
    }
    // The delimiter escaper comes last, after the content escaper.
    switch (c.delim) {
      case Delim::kNone: break;
      case Delim::kSpaceOrTagEnd: s.push_back(Esc::kNospace); break;
      default: s.push_back(Esc::kAttr); break;
    }
    // A trailing built-in "html" or "urlquery" stands in for an equivalent
    // escaper instead of escaping twice.
    Predef predef = Predef::kNone;
    // pipe.cmds is assumed non-empty, since the earlier loop and this line both read its commands.
    const Command& last = pipe.cmds.back();
    const Arg& ident = last.args[0];
    if (ident.type == ArgType::kIdentifier && ident.func == nullptr &&
        (ident.builtin == Builtin::kHTML || ident.builtin == Builtin::kURLQuery)) {
      bool html = ident.builtin == Builtin::kHTML;
      bool dup = false;
      for (Esc& e : s) {
        bool equiv = html ? (e == Esc::kHTML || e == Esc::kAttr || e == Esc::kRCDATA)
                          : (e == Esc::kURLEscape || e == Esc::kURLNormalize);
        if (equiv) {
          e = html ? Esc::kPredefHTML : Esc::kPredefURLQuery;
          dup = true;
        }
      }
      // kEvalLastArgs is chosen when html or urlquery is the only command and has arguments, as in
      // "{{html .X}}"; otherwise, as in "{{. | html}}", kDropLast.
      if (dup) predef = pipe.cmds.size() == 1 && last.args.size() > 1 ? Predef::kEvalLastArgs : Predef::kDropLast;
    }
    // Annotations are written only outside speculative passes, so a re-entry pass leaves the nodes
    // as the first pass set them.
    if (speculative == 0) {
      a.escapers = std::move(s);
      a.predef = predef;
    }
    return c;
  }

  Context escapeBranch(Context c, BranchNode& n, std::string_view name) {
    DepthGuard g(*this);
    if (depth > kMaxEscapeDepth) return fail(n.line, "templates nested too deeply to escape");
    Context c0;
    if (name == "range") {
      ranges.emplace_back();
      c0 = escapeList(c, *n.list);
      // Contexts at break and continue also end an iteration, so they are merged into the body's
      // end context.
      if (c0.state != State::kError) c0 = joinRange(c0, ranges.back());
      ranges.pop_back();
      if (c0.state == State::kError) return c0;
      // The body may run again: it must end where it starts. A second pass
      // from c0 is only needed when c0 differs from c.
      if (!c0.eq(c)) {
        // The re-entry pass gets its own break/continue list, and any cache entries it creates are
        // rolled back.
        ranges.emplace_back();
        size_t mark = journal.size();
        ++speculative;
        Context c1 = escapeList(c0, *n.list);
        --speculative;
        rollback(mark);
        c0 = join(c0, c1, n.line, name);
        if (c0.state == State::kError) {
          ranges.pop_back();
          c0.err = fmt::format("{}: on range loop re-entry: {}", location(n.line), c0.err);
          return c0;
        }
        c0 = joinRange(c0, ranges.back());
        ranges.pop_back();
        if (c0.state == State::kError) return c0;
      }
    } else {
      c0 = escapeList(c, *n.list);
    }
    // The else list runs from the context before the branch, and a branch with no else ends where
    // it started.
    Context c1 = n.else_list ? escapeList(c, *n.else_list) : c;
    Context r = join(c0, c1, n.line, name);
    // Errors from deeper levels already carry a location; others get one from the line of the
    // failing join or of this branch.
    if (r.state == State::kError && r.err.find("html/template:") != 0)
      r.err = fmt::format("{}: {}", location(r.err_line ? r.err_line : n.line), r.err);
    return r;
  }

  // Merges each break and then each continue context into c0 in order; the first failed merge
  // stops with the location of that break or continue.
  Context joinRange(Context c0, const RangeContext& rc) {
    for (const auto& [c, line] : rc.breaks) {
      c0 = join(c0, c, line, "range");
      if (c0.state == State::kError) {
        c0.err = fmt::format("{}: at range loop break: {}", location(line), c0.err);
        return c0;
      }
    }
    for (const auto& [c, line] : rc.continues) {
      c0 = join(c0, c, line, "range");
      if (c0.state == State::kError) {
        c0.err = fmt::format("{}: at range loop continue: {}", location(line), c0.err);
        return c0;
      }
    }
    return c0;
  }

  // Steps through the text with contextAfterText, copying into out only when something must
  // change; written is how much of the source is copied. The node's text is set only outside
  // speculative passes.
  Context escapeText(Context c, TextNode& n) {
    std::string_view s = *n.source;
    std::string out;
    size_t written = 0;
    size_t i = 0;
    while (i != s.size()) {
      if (tooMuch(c, n.line)) return c;
      size_t nread;
      Context c1 = contextAfterText(c, s.substr(i), nread);
      size_t i1 = i + nread;
      if (c.state == State::kText || c.state == State::kRCDATA) {
        size_t end = i1;
        // When the step ends in a new state, the last "<" in it starts the tag or comment and is
        // excluded. In "x < y<p>" the step ends at index 6 in kTag, end moves back to the "<" at
        // 5, and the "<" at 2 becomes "&lt;".
        if (c1.state != c.state) {
          for (size_t j = end; j-- > i;) {
            if (s[j] == '<') {
              end = j;
              break;
            }
          }
        }
        // A "<" that starts no tag is written as "&lt;".
        for (size_t j = i; j < end; ++j) {
          // A "<!doctype" is kept as written.
          if (s[j] == '<' && !iequalPrefix(s.substr(j), "<!doctype")) {
            out.append(s.substr(written, j - written));
            out += "&lt;";
            written = j + 1;
          }
        }
      } else if (isComment(c.state) && c.delim == Delim::kNone) {
        // Comments are dropped; a block comment still separates tokens.
        if (c.state == State::kJSBlockCmt) {
          std::string_view part = s.substr(written, i1 - written);
          bool newline = part.find_first_of("\n\r") != std::string_view::npos ||
                         part.find("\u2028") != std::string_view::npos ||
                         part.find("\u2029") != std::string_view::npos;
          // The replacement is a newline when the comment held a line terminator, so a comment
          // that spanned lines still separates them.
          out.push_back(newline ? '\n' : ' ');
        } else if (c.state == State::kCSSBlockCmt) {
          out.push_back(' ');
        }
        written = i1;
      }
      if (c.state != c1.state && isComment(c1.state) && c1.delim == Delim::kNone) {
        // Keep the text before the comment's opening.
        size_t cs = i1 - 2;
        if (c1.state == State::kHTMLCmt || c1.state == State::kJSHTMLOpenCmt) {
          cs -= 2;
        } else if (c1.state == State::kJSHTMLCloseCmt) {
          cs -= 1;
        }
        if (cs >= written) out.append(s.substr(written, cs - written));
        written = i1;
      }
      // "<script" or "</script" inside a JS string or regexp is rewritten so the browser cannot
      // end the script there.
      if (isInScriptLiteral(c.state) && containsSpecialScriptTag(s.substr(i, i1 - i))) {
        out.append(s.substr(written, i > written ? i - written : 0));
        escapeScriptTags(out, s.substr(std::max(i, written), i1 - std::max(i, written)));
        written = i1;
      }
      // A step that neither consumed text nor changed state would repeat forever.
      if (i == i1 && c.state == c1.state) return fail(n.line, "escaper made no progress");
      c = std::move(c1);
      i = i1;
    }
    if (c.state == State::kError) {
      if (c.err.find("html/template:") != 0) c.err = fmt::format("{}: {}", location(n.line), c.err);
      return c;
    }
    if (speculative == 0) {
      if (written != 0) {
        // A trailing comment is left out of the output.
        if (!isComment(c.state) || c.delim != Delim::kNone) out.append(s.substr(written));
        n.text = std::move(out);
      } else if (isComment(c.state) && c.delim == Delim::kNone && !s.empty()) {
        // The whole node lay inside a comment and nothing was copied, so it prints nothing.
        n.text.clear();
      } else {
        n.text = std::string(s);
      }
    }
    return c;
  }

  Context escapeTemplateCall(Context c, TemplateNode& n) {
    const Body* target = nullptr;
    Context out = escapeTree(c, n.name, n.line, &target);
    // The node records the cloned body escaped for this context, but only outside speculative
    // passes.
    if (speculative == 0) n.target = target;
    return out;
  }

  // Escapes the template `name` for the context c (once per context) and
  // returns the context after it.
  Context escapeTree(Context c, std::string_view name, int line, const Body** target) {
    // The "\0" keeps the template name apart from the context key that follows it.
    std::string key = std::string(name) + '\0' + c.key();
    // Recording every call, cached or not, lets escapeTemplateBody see that a body called itself,
    // directly or through other templates.
    if (!called.empty()) called.back().insert(key);
    // A hit may be an entry still being escaped, in which case out is the context assumed for
    // recursive calls.
    if (auto it = cache.find(key); it != cache.end()) {
      *target = it->second.body.get();
      return it->second.out;
    }
    auto t = templates.find(name);
    if (t == templates.end()) {
      std::string q;
      AppendQuoted(q, name);
      return fail(line, fmt::format("no such template {}", q));
    }
    DepthGuard g(*this);
    if (depth > kMaxEscapeDepth) return fail(line, "templates nested too deeply to escape");
    auto body = std::make_unique<Body>();
    body->name = t->second.name;
    body->file_name = t->second.file_name;
    // Each context gets its own copy of the nodes, so escapers chosen for one context do not
    // overwrite those for another.
    body->root = t->second.root->CloneList();
    Body* raw = body.get();
    // The entry is added before the body is escaped, so recursive calls find it and take c as the
    // assumed output.
    Derived& d = cache[key];
    d.out = c;
    d.body = std::move(body);
    journal.push_back(key);
    *target = raw;
    const Body* saved = current;
    current = raw;
    Context r = computeOutCtx(c, key, *raw);
    current = saved;
    if (r.state != State::kError) {
      auto it = cache.find(key);
      // On success the entry keeps the computed context for later calls; on error it keeps the
      // assumed one, and EscapeEntry rolls it back.
      if (it != cache.end()) it->second.out = r;
    }
    return r;
  }

  // The first pass assumes the template ends where it starts. If a recursive call made that
  // assumption false, the end found becomes the new assumption, and a second pass must confirm it;
  // otherwise the output context cannot be computed.
  Context computeOutCtx(const Context& c, const std::string& key, Body& body) {
    bool ok;
    Context c1 = escapeTemplateBody(c, key, body, ok);
    if (!ok && c1.state != State::kError) {
      // Assume c1 as the output context and look for a fixed point.
      bool ok2;
      Context c2 = escapeTemplateBody(c1, key, body, ok2);
      if (ok2) return c2;
      if (c2.state == State::kError) return c2;
      return fail(0, fmt::format("cannot compute output context for template {}", body.name));
    }
    return c1;
  }

  Context escapeTemplateBody(const Context& c, const std::string& key, Body& body, bool& ok) {
    // Recursive calls of this template assume it ends where it starts.
    cache[key].out = c;
    // mark is taken after the key's own entry exists, so rolling back keeps that entry while
    // dropping the ones this pass added.
    size_t mark = journal.size();
    called.emplace_back();
    Context c1 = escapeList(c, *body.root);
    bool recursive = called.back().count(key) != 0;
    // A non-recursive body is accepted with any end context; a recursive one only if it ends where
    // it started.
    ok = c1.state != State::kError && (!recursive || c.eq(c1));
    if (ok) {
      auto calls = std::move(called.back());
      called.pop_back();
      // The calls merge into the caller's set, so recursion through several templates is also
      // found.
      if (!called.empty()) called.back().insert(calls.begin(), calls.end());
    } else {
      called.pop_back();
      // Entries made under a wrong assumption are dropped, so the next pass escapes them again.
      rollback(mark);
    }
    return c1;
  }
};

Escaper::Escaper(const std::map<std::string, Body, std::less<>>& templates)
    : impl_(std::make_unique<Impl>(templates)) {}
Escaper::~Escaper() = default;

// Resets per-run state, but the cache persists across calls, so templates escaped for an earlier
// entry are reused. On any error the entries added in this call are rolled back and nullptr is
// returned; error is expected to arrive empty, since any text in it counts as failure.
const Body* Escaper::EscapeEntry(std::string_view name, std::string& error) {
  Impl& m = *impl_;
  size_t mark = m.journal.size();
  m.work = 0;
  m.depth = 0;
  m.speculative = 0;
  m.ranges.clear();
  m.called.clear();
  const Body* target = nullptr;
  auto t = m.templates.find(name);
  // The entry template's file name is used in messages raised before escapeTree sets current.
  m.current = t == m.templates.end() ? nullptr : &t->second;
  Context c = m.escapeTree(Context{}, name, 0, &target);
  if (c.state == State::kError) {
    error = c.err;
  } else if (c.state != State::kText) {
    error = fmt::format("html/template:{}: ends in a non-text context: {}", name, c.describe());
  }
  if (!error.empty()) {
    m.rollback(mark);
    return nullptr;
  }
  return target;
}

}  // namespace captcha::tmpl::internal
