// Contextual escaping in HTML mode: every context with hostile values,
// safe kinds, escape errors, per-context copies of called templates, and
// concurrent execution.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "tmpl/template.h"

namespace captcha::tmpl {
namespace {

// Parses `text` as template "t" of a fresh Set and executes it on a map binding X, Y (an empty
// Value by default), T = true and L = [1, 2]. The first error from either Parse or Execute is
// returned unchanged; otherwise the whole rendered output is returned.
std::expected<std::string, Error> renderHTML(std::string_view text, const Value& x, const Value& y = Value()) {
  Set set("t");
  if (auto r = set.Parse("t", text); !r) return std::unexpected(r.error());
  StringSink out;
  // Escape errors surface here rather than at Parse: ErrorIsKeptAndNoOutputIsWritten shows Execute
  // reporting a kEscape error with an empty sink.
  if (auto r = set.Execute(out, Value(Map{{"X", x}, {"Y", y}, {"T", true}, {"L", List{1, 2}}})); !r)
    return std::unexpected(r.error());
  return out.out;
}

// One row of a table test: template text that uses {{.X}}, the value bound to X, and the exact
// output expected.
struct Case {
  const char* text;
  Value x;
  const char* want;
};

// Each row puts one value in one context and fixes the exact output. For example, an empty
// unquoted attribute value becomes ZgotmplZ, and a regexp body left empty becomes (?:), so neither
// yields an empty or broken token.
TEST(TmplEscape, EachContextGetsItsEscaper) {
  const Case cases[] = {
      // HTML text and RCDATA.
      {"<p>{{.X}}</p>", "<script>alert(1)</script>&+", "<p>&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#43;</p>"},
      {"<textarea>{{.X}}</textarea>", "</textarea><script>", "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      {"<title>{{.X}}</title>", "</title>\"", "<title>&lt;/title&gt;&#34;</title>"},
      {"<p>{{.X}}</p>", std::string("a\0b", 3), "<p>a\uFFFDb</p>"},
      // Attributes: quoted, unquoted, names.
      {"<a title='{{.X}}'>", "' onmouseover='x", "<a title='&#39; onmouseover=&#39;x'>"},
      {"<a title={{.X}}>", "x onclick=alert(1)", "<a title=x&#32;onclick&#61;alert(1)>"},
      {"<a title={{.X}}>", "", "<a title=ZgotmplZ>"},
      {"<input {{.X}}>", "checked", "<input checked>"},
      {"<input {{.X}}>", "onclick=alert(1)", "<input ZgotmplZ>"},
      {"<input {{.X}}=1>", "href", "<input ZgotmplZ=1>"},
      // URLs.
      {"<a href=\"{{.X}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.X}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<img src=\"{{.X}}\">", "data:text/html;base64,PHNjcmlwdD4=", "<img src=\"#ZgotmplZ\">"},
      {"<a href=\"{{.X}}\">", "HTTPS://ok.example/a b", "<a href=\"HTTPS://ok.example/a%20b\">"},
      {"<a href=\"/p?q={{.X}}\">", "a b&c=d\"#", "<a href=\"/p?q=a%20b%26c%3dd%22%23\">"},
      {"<a href=\"/{{.X}}\">", "javascript:x", "<a href=\"/javascript:x\">"},
      {"<a href={{.X}}>", "x onclick=alert(1)", "<a href=x%20onclick&#61;alert%281%29>"},
      {"<a data-url=\"{{.X}}\" xmlns:foo=\"{{.X}}\">", "javascript:1",
       "<a data-url=\"#ZgotmplZ\" xmlns:foo=\"#ZgotmplZ\">"},
      {"<img srcset=\"{{.X}}\">", "a.png 1x, javascript:alert(1) 2x, b c.png", "<img srcset=\"a.png 1x,#ZgotmplZ,#ZgotmplZ\">"},
      // JS.
      {"<script>var x = {{.X}};</script>", "</script><script>alert(1)</script>",
       "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
      {"<script>var x = \"{{.X}}\";</script>", "\";alert(1);//\u2028", "<script>var x = \"\\u0022;alert(1);\\/\\/\\u2028\";</script>"},
      {"<script>var x = '{{.X}}';</script>", "'+x+'", "<script>var x = '\\u0027\\u002bx\\u002b\\u0027';</script>"},
      {"<script>var x = `{{.X}}`;</script>", "${alert(1)}`", "<script>var x = `\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
      {"<script>var x = `a${ {{.X}} }b`;</script>", "x", "<script>var x = `a${ \"x\" }b`;</script>"},
      {"<script>var r = /{{.X}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
      {"<script>var r = /x/.test({{.X}}), y = 1 / {{.X}};</script>", 2,
       "<script>var r = /x/.test( 2 ), y = 1 /  2 ;</script>"},
      {"<div onclick=\"f({{.X}})\">", "\"x\"", "<div onclick=\"f(&#34;\\&#34;x\\&#34;&#34;)\">"},
      {"<div onclick='f({{.X}})'>", "'", "<div onclick='f(&#34;&#39;&#34;)'>"},
      {"<div onclick=\"f(&quot;{{.X}}&quot;)\">", "\"", "<div onclick=\"f(&quot;\\u0022&quot;)\">"},
      {"<div onclick=\"x=&#39;{{.X}}&#x27;;y=&apos;{{.X}}&apos;\">", "'",
       "<div onclick=\"x=&#39;\\u0027&#x27;;y=&apos;\\u0027&apos;\">"},
      {"<div onclick=\"a=b&sol;&sol;{{.X}}&NewLine;c\">", "'", "<div onclick=\"a=b&sol;&sol;&NewLine;c\">"},
      {"<script>var x = {{.X}};</script>", Value(List{1, "a", Value(), true, 2.5}),
       "<script>var x = [1,\"a\",null,true,2.5];</script>"},
      {"<script>var x = {{.X}};</script>", Value(Map{{"k", "<v>"}}), "<script>var x = {\"k\":\"\\u003cv\\u003e\"};</script>"},
      {"<script>var x = {{.X}};</script>", Value(), "<script>var x =  null ;</script>"},
      {"<script type=\"text/template\">{{.X}}</script>", "<b>", "<script type=\"text/template\">&lt;b&gt;</script>"},
      {"<script type=\"\">{{.X}}</script>", "a", "<script type=\"\">\"a\"</script>"},
      {"<script type=\"module\">{{.X}}</script>", "a", "<script type=\"module\">\"a\"</script>"},
      // CSS.
      {"<p style=\"color: {{.X}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.X}}\">", "expression(alert(1))", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{.X}}\">", "e\\78pression(1)", "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { color: {{.X}} }</style>", "red;}body{x:y", "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { font-family: \"{{.X}}\" }</style>", "a\"b</style>",
       "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e \" }</style>"},
      {"<style>p { background: url(\"{{.X}}\") }</style>", "javascript:x", "<style>p { background: url(\"#ZgotmplZ\") }</style>"},
      {"<style>p { background: url(/img?{{.X}}) }</style>", "a b)", "<style>p { background: url(/img?a%20b%29) }</style>"},
      // Comments: removed, and actions in them print nothing.
      {"a<!-- {{.X}} -->b", "x", "ab"},
      {"<script>/* {{.X}} */var a;\n// {{.X}}\nvar b;</script>", "x", "<script>  var a;\n\nvar b;</script>"},
      {"<style>/* {{.X}} */p{}</style>", "x", "<style>  p{}</style>"},
      // Literal text.
      {"<!DOCTYPE html>a < b {{.X}}", "c", "<!DOCTYPE html>a &lt; b c"},
      {"<script>var s = \"</script>\";</script>", "", "<script>var s = \"\\x3C/script>\";</script>"},
  };
  // ASSERT_TRUE ends the test at the first row that fails to render, so later rows are then not
  // checked. EXPECT_EQ lets every mismatch be reported.
  for (const auto& c : cases) {
    auto got = renderHTML(c.text, c.x);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A value marked with a SafeKind passes unchanged only where its kind fits the context. Elsewhere
// it is escaped, sometimes more strictly: kHTML in a quoted attribute loses its tags and gets its
// quotes as entities, so "<b>hi</b> & \"x\"" becomes "hi & &#34;x&#34;".
TEST(TmplEscape, SafeKindsPassWhereSafeAndAreEscapedElsewhere) {
  const Case cases[] = {
      {"<p>{{.X}}</p>", Value::Safe(SafeKind::kHTML, "<b>hi</b>"), "<p><b>hi</b></p>"},
      {"<p title=\"{{.X}}\">", Value::Safe(SafeKind::kHTML, "<b>hi</b> & \"x\""), "<p title=\"hi & &#34;x&#34;\">"},
      {"<textarea>{{.X}}</textarea>", Value::Safe(SafeKind::kHTML, "<b>&amp;</b>"), "<textarea>&lt;b&gt;&amp;&lt;/b&gt;</textarea>"},
      {"<p>{{.X}}</p>", Value::Safe(SafeKind::kURL, "<x>"), "<p>&lt;x&gt;</p>"},
      {"<a href=\"{{.X}}\">", Value::Safe(SafeKind::kURL, "javascript:ok()"), "<a href=\"javascript:ok%28%29\">"},
      {"<input {{.X}}>", Value::Safe(SafeKind::kHTMLAttr, "data-x=\"1\""), "<input data-x=\"1\">"},
      {"<script>f({{.X}})</script>", Value::Safe(SafeKind::kJS, "a + b"), "<script>f(a + b)</script>"},
      {"<script>f({{.X}})</script>", Value::Safe(SafeKind::kJSStr, "a\\u0027"), "<script>f(\"a\\u0027\")</script>"},
      {"<script>f('{{.X}}')</script>", Value::Safe(SafeKind::kJSStr, "a\\'b"), "<script>f('a\\\\u0027b')</script>"},
      {"<p style=\"{{.X}}\">", Value::Safe(SafeKind::kCSS, "color: red; x: url(y)"), "<p style=\"color: red; x: url(y)\">"},
      {"<img srcset=\"{{.X}}\">", Value::Safe(SafeKind::kSrcset, "a.png 1x, b.png 2x"), "<img srcset=\"a.png 1x, b.png 2x\">"},
      {"<img srcset=\"{{.X}}\">", Value::Safe(SafeKind::kURL, "a,b.png"), "<img srcset=\"a%2cb.png\">"},
  };
  for (const auto& c : cases) {
    auto got = renderHTML(c.text, c.x);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Template "v" is called in an attribute, in text, in a script and in an href. Each call site gets
// its own escaped copy, so the same "<\"'>" comes out as entities twice and as a JSON string once,
// and Y's "javascript:1" becomes #ZgotmplZ.
TEST(TmplEscape, CalledTemplatesGetACopyPerContext) {
  auto got = renderHTML(
      "{{define \"v\"}}{{.}}{{end}}<a title=\"{{template \"v\" .X}}\">{{template \"v\" .X}}</a>"
      "<script>var a = {{template \"v\" .X}};</script><a href=\"{{template \"v\" .Y}}\">",
      "<\"'>", "javascript:1");
  // std::expected converts to bool, so this asserts that rendering succeeded; the message is built
  // only when the assertion fails.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got,
            "<a title=\"&lt;&#34;&#39;&gt;\">&lt;&#34;&#39;&gt;</a><script>var a = \"\\u003c\\\"'\\u003e\";</script>"
            "<a href=\"#ZgotmplZ\">");
  // A recursive template reaches a fixed point.
  Value tree(List{Value(Map{{"N", 1}, {"K", List{Value(Map{{"N", "<2>"}})}}})});
  // "r" calls itself through range, once from an attribute and once from text. The expected output
  // shows escaping terminates and both call sites use the same escaping for the recursive values.
  auto rec = renderHTML(
      "{{define \"r\"}}{{range .}}<b>{{.N}}{{template \"r\" .K}}</b>{{end}}{{end}}<p title=\"{{template \"r\" .X}}\">"
      "{{template \"r\" .X}}",
      tree);
  ASSERT_TRUE(rec) << rec.error().message;
  // The template's own text is trusted and kept; the values are escaped for
  // the attribute and for the text.
  EXPECT_EQ(*rec, "<p title=\"<b>1<b>&lt;2&gt;</b></b>\"><b>1<b>&lt;2&gt;</b></b>");
}

TEST(TmplEscape, BuiltinEscapersAtTheEndAreNotAppliedTwice) {
  const Case cases[] = {
      {"<p>{{.X | html}}</p>", "a+b<", "<p>a+b&lt;</p>"},
      {"<p>{{html .X}}</p>", "<&>", "<p>&lt;&amp;&gt;</p>"},
      {"<a href=\"/?q={{.X | urlquery}}\">", "a b&c", "<a href=\"/?q=a&#43;b%26c\">"},
      {"<script>var s = \"{{.X | html}}\";</script>", "<", "<script>var s = \"\\u0026lt;\";</script>"},
  };
  for (const auto& c : cases) {
    auto got = renderHTML(c.text, c.x);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // A predefined escaper followed by another command is refused as an error instead of rendering.
  auto bad = renderHTML("<p>{{.X | html | printf \"%s\"}}</p>", "x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("predefined escaper \"html\" disallowed in template"), std::string::npos);
}

// Every row must fail with kind kEscape, and the message must contain `want` and begin with
// "html/template:". The value "x" plays no part in any of these failures.
TEST(TmplEscape, UnsafeOrAmbiguousTemplatesAreEscapeErrors) {
  struct ErrCase {
    const char* text;
    const char* want;  // a part of the message
  };
  const ErrCase cases[] = {
      {"<a href=\"{{if .T}}/x?{{else}}/y{{end}}{{.X}}\">", "appears in an ambiguous context within a URL"},
      {"{{if .T}}<a>{{else}}<b{{end}}", "{{if}} branches end in different contexts"},
      {"<script>{{.X}}", "ends in a non-text context"},
      {"<a href=\"{{.X}}", "ends in a non-text context"},
      {"<p title=x{{.X}}", "ends in a non-text context"},
      {"{{template \"nope\"}}", "no such template \"nope\""},
      {"<script>{{if .T}}x{{else}}({{end}}/foo/</script>", "'/' could start a division or regexp"},
      {"{{range .L}}<a{{end}}", "range"},
      {"<a title=x\"y>", "in unquoted attr"},
      {"<a \"x\">", "in attribute name"},
      {"<script>var r = /[{{.X}}/;</script>", "unfinished JS regexp charset"},
      {"{{range .L}}{{if .}}{{break}}{{end}}<p{{end}}", "range"},
  };
  for (const auto& c : cases) {
    // Each row is rendered with X = "x".
    auto got = renderHTML(c.text, "x");
    ASSERT_FALSE(got.has_value()) << c.text << " rendered " << *got;
    EXPECT_EQ(got.error().kind, Error::Kind::kEscape) << c.text;
    EXPECT_NE(got.error().message.find(c.want), std::string::npos) << c.text << ": " << got.error().message;
    EXPECT_TRUE(got.error().message.starts_with("html/template:")) << got.error().message;
  }
}

// The chain t0 to t40 nests 40 × 400 conditionals across calls. Escaping stops with a depth error
// before exhausting the stack.
TEST(TmplEscape, LongChainsOfDeeplyNestedTemplatesAreRefused) {
  // Templates t0 .. t39, each nesting 400 levels and calling the next: the
  // escaper's recursion is bounded instead of exhausting the stack.
  Set set("t0");
  for (int k = 0; k < 40; ++k) {
    std::string t;
    for (int i = 0; i < 400; ++i) t += "{{if .}}";
    t += "<p>{{template \"t" + std::to_string(k + 1) + "\" .}}</p>";
    for (int i = 0; i < 400; ++i) t += "{{end}}";
    ASSERT_TRUE(set.Parse("t" + std::to_string(k), t));
  }
  // t40 is plain text, so every called template exists and the failure can only come from depth.
  ASSERT_TRUE(set.Parse("t40", "end"));
  // Escape runs without executing anything, so the depth check happens during escaping itself.
  auto r = set.Escape();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("templates nested too deeply to escape"), std::string::npos) << r.error().message;
}

// The escape error is stored: a second Execute reports the same message, neither run writes the
// "<p>" that comes before the bad call, and a later Escape still fails with kind kEscape.
TEST(TmplEscape, ErrorIsKeptAndNoOutputIsWritten) {
  Set set("layout.html");
  ASSERT_TRUE(set.Parse("layout.html", "<p>{{template \"missing\" .}}</p>"));
  for (int i = 0; i < 2; ++i) {
    StringSink out;
    auto r = set.Execute(out, Value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "html/template:layout.html:1: no such template \"missing\"");
    EXPECT_EQ(out.out, "");
  }
  auto e = set.Escape();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, Error::Kind::kEscape);
}

// Checks of the text an action inserted, per kind of context.
bool entitiesOnly(std::string_view s) {
  // Every '&' must open an entity name of letters, digits or '#' closed by ';'. "&amp;" and
  // "&#34;" pass; a bare "&", "&x" at the end, or "&;" fail.
  for (size_t i = s.find('&'); i != std::string_view::npos; i = s.find('&', i + 1)) {
    size_t j = i + 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '#')) ++j;
    // j == i + 1 means the name is empty; j >= size means no ';' follows.
    if (j == i + 1 || j >= s.size() || s[j] != ';') return false;
  }
  return true;
}
bool noneOf(std::string_view s, std::string_view chars) { return s.find_first_of(chars) == std::string_view::npos; }
// Searches for the UTF-8 encodings of U+2028 and U+2029, which this check treats as line breaks in
// a JS string.
bool noLineSeparators(std::string_view s) {
  return s.find("\u2028") == std::string_view::npos && s.find("\u2029") == std::string_view::npos;
}
// A JS string body: quotes and specials only as escapes.
bool jsStringBody(std::string_view s) {
  // Raw quotes, backticks, angle brackets, ampersands, CR and LF may not appear at all in the
  // body.
  if (!noneOf(s, "\"'`<>&\n\r") || !noLineSeparators(s)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // A backslash must be followed by one of u, /, \, n, t, r or f. The follower is skipped, so
      // an escaped "\/" passes.
      if (i + 1 >= s.size() || std::string_view("u/\\ntrf").find(s[i + 1]) == std::string_view::npos) return false;
      ++i;
    } else if (s[i] == '/') {
      // A bare '/' is rejected, so neither "//" nor "</" can appear unescaped.
      return false;
    }
  }
  return true;
}
// The value must be a complete double-quoted literal. Inside it, '"' appears only after a
// backslash, and <, >, &, LF and the line separators not at all.
bool jsonString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  std::string_view body = s.substr(1, s.size() - 2);
  if (!noneOf(body, "<>&\n") || !noLineSeparators(body)) return false;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      // Skips the escaped character, so "\\\"" is read as an escaped backslash followed by an
      // escaped quote.
      ++i;
    } else if (body[i] == '"') {
      return false;
    }
  }
  return true;
}
// Lowercases byte by byte so mixed case such as "JaVaScRiPt:" is caught. Both schemes are rejected
// anywhere in the text, not only at its start.
bool notJavascriptURL(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return l.find("javascript:") == std::string::npos && l.find("data:") == std::string::npos;
}

// Each context is rendered with each hostile value. The text around {{.X}} must come back
// unchanged, and the inserted part must pass that context's check.
TEST(TmplEscape, EveryHostileValueIsInertInEveryContext) {
  using Check = bool (*)(std::string_view);
  struct Ctx {
    const char* text;  // holds {{.X}} once
    Check ok;
  };
  const Ctx contexts[] = {
      {"<p>{{.X}}</p>", [](std::string_view s) { return noneOf(s, "<>\"'") && entitiesOnly(s); }},
      {"<p title=\"{{.X}}\">", [](std::string_view s) { return noneOf(s, "<>\"'") && entitiesOnly(s); }},
      {"<p title='{{.X}}'>", [](std::string_view s) { return noneOf(s, "<>\"'") && entitiesOnly(s); }},
      {"<p title={{.X}}>", [](std::string_view s) { return noneOf(s, "<>\"'` \t\n\r\f=") && entitiesOnly(s); }},
      {"<textarea>{{.X}}</textarea>", [](std::string_view s) { return noneOf(s, "<>\"'") && entitiesOnly(s); }},
      {"<a href=\"{{.X}}\">",
       [](std::string_view s) { return noneOf(s, "<>\"' ") && entitiesOnly(s) && notJavascriptURL(s); }},
      {"<a href={{.X}}>",
       [](std::string_view s) { return noneOf(s, "<>\"'` =") && entitiesOnly(s) && notJavascriptURL(s); }},
      {"<a href=\"/?q={{.X}}\">", [](std::string_view s) { return noneOf(s, "<>\"' &#?=\\"); }},
      {"<img srcset=\"{{.X}} 1x\">",
       [](std::string_view s) { return noneOf(s, "<>\"' ") && entitiesOnly(s) && notJavascriptURL(s); }},
      {"<script>var a = {{.X}};</script>", jsonString},
      {"<script>var a = \"{{.X}}\";</script>", jsStringBody},
      {"<script>var a = '{{.X}}';</script>", jsStringBody},
      {"<script>var a = `{{.X}}`;</script>",
       [](std::string_view s) { return jsStringBody(s) && noneOf(s, "${}"); }},
      {"<script>var a = /{{.X}}/;</script>", [](std::string_view s) { return jsStringBody(s) && noneOf(s, "[]()"); }},
      {"<div onclick=\"f({{.X}})\">", [](std::string_view s) { return noneOf(s, "<>\"'") && entitiesOnly(s); }},
      {"<p style=\"color: {{.X}}\">",
       [](std::string_view s) { return noneOf(s, "<>\"'(){}\\/@") && entitiesOnly(s); }},
      {"<style>p { content: \"{{.X}}\" }</style>",
       [](std::string_view s) { return noneOf(s, "<>\"'&();{}\n/"); }},
      {"<style>p { background: url({{.X}}) }</style>",
       [](std::string_view s) { return noneOf(s, "<>\"'() ;{}") && notJavascriptURL(s); }},
  };
  const char* hostile[] = {
      "\"><script>alert(1)</script>", "javascript:alert(1)", " JaVaScRiPt:alert(1)", "' onmouseover='x",
      "</script><script>alert(1)</script>", "-->", "<!--", "</style>", "expression(alert(1))", "\\", "`${x}`",
      "\u2028\u2029", "</textarea>", "a b=c&d#e?f", "data:text/html,<b>", "x\ny\rz", "\\\"", "/[(*)]/",
  };
  for (const Ctx& ctx : contexts) {
    std::string_view t = ctx.text;
    // `at` is where the single {{.X}} starts; 6 below is the length of "{{.X}}".
    size_t at = t.find("{{.X}}");
    std::string_view prefix = t.substr(0, at), suffix = t.substr(at + 6);
    for (const char* h : hostile) {
      auto got = renderHTML(ctx.text, h);
      ASSERT_TRUE(got) << ctx.text << " / " << h << ": " << got.error().message;
      // The literal template text must be intact, so the value is known to lie exactly between
      // prefix and suffix.
      ASSERT_TRUE(got->starts_with(prefix) && got->ends_with(suffix)) << ctx.text << " / " << h << " -> " << *got;
      std::string_view inserted = std::string_view(*got).substr(prefix.size(), got->size() - prefix.size() - suffix.size());
      EXPECT_TRUE(ctx.ok(inserted)) << ctx.text << " / " << h << " -> " << inserted;
    }
  }
}

// HTML text and quoted attribute values against a byte-by-byte model, for
// texts of every length around the block sizes a scanner may use, with the
// special bytes at every position (alone, in pairs, next to multi-byte
// characters).
TEST(TmplEscape, HTMLEscapingMatchesAByteByByteModel) {
  // Reference escaping for both text and quoted attributes: seven bytes are mapped, NUL to U+FFFD
  // and '+' to &#43;, and every other byte is copied, including bytes of multi-byte characters.
  auto model = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '\0': out += "\uFFFD"; break;
        case '"': out += "&#34;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '+': out += "&#43;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
      }
    }
    return out;
  };
  // The explicit length 7 keeps the trailing NUL, which a plain C string would drop.
  const std::string specials("\"&'+<>\0", 7);
  for (size_t len = 0; len <= 50; ++len) {
    std::string base;
    // Positions with i % 7 equal to 3 and 4 hold a UTF-8 lead byte and its continuation byte. For
    // len 4 the lead byte ends the text alone: "abc\xC3".
    for (size_t i = 0; i < len; ++i) base += (i % 7 == 3) ? '\xC3' : (i % 7 == 4) ? '\xA4' : 'a' + i % 26;
    std::vector<std::string> texts{base};
    // Each position gets each special byte, which may also replace half of a multi-byte pair. The
    // texts for one length are 1 + 7·len with a single change plus 7·(len − 1) with a pair.
    for (size_t at = 0; at < len; ++at) {
      for (char c : specials) {
        std::string t = base;
        t[at] = c;
        texts.push_back(t);
        // The pair variant puts '<' right after the special, covering neighbours such as "&<" and
        // "<<".
        if (at + 1 < len) {
          t[at + 1] = '<';
          texts.push_back(t);
        }
      }
    }
    for (const std::string& t : texts) {
      // The same value goes into text and into a quoted attribute, and both are expected to match
      // the model exactly.
      auto text = renderHTML("<p>{{.X}}</p><a title=\"{{.X}}\">", t);
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, "<p>" + model(t) + "</p><a title=\"" + model(t) + "\">") << "len " << len;
    }
  }
}

// The output of a pure function's call is reused per node and arguments;
// each context keeps its own escaping, failures are not kept, other
// functions are always called, and a new set never sees an old set's output.
TEST(TmplEscape, PureCallsAreReusedPerNodeAndArguments) {
  // `calls` counts runs of the pure function P; `plain_calls` counts runs of Q.
  int calls = 0, plain_calls = 0;
  // Each call builds a new Set whose P tags its result with `tag`. The lambda captures `calls` by
  // reference, so both sets add to one counter.
  auto make = [&](std::string tag) {
    auto set = std::make_unique<Set>("t");
    set->AddFuncs({{"P", PureFunction{[&calls, tag](std::span<const Value> a) -> std::expected<Value, std::string> {
                      ++calls;
                      // The text "bad" makes P fail, to check that failures are not stored.
                      if (a[0].is_text() && a[0].AsString() == "bad") return std::unexpected("refused");
                      return Value(tag + "<" + a[0].ToString() + (a.size() > 1 ? a[1].ToString() : "") + ">");
                    }}},
                   {"Q", [&plain_calls](std::span<const Value>) -> std::expected<Value, std::string> {
                      ++plain_calls;
                      return Value("q");
                    }}});
    // The three P call nodes take (X), (X, 1) and (X, Y).
    EXPECT_TRUE(set->Parse("t", "<p>{{P .X}}</p><a title=\"{{P .X 1}}\">{{P .X .Y}}{{Q}}</a>"));
    return set;
  };
  auto run = [](const Set& set, const Value& x, const Value& y = Value()) {
    StringSink out;
    auto r = set.Execute(out, Value(Map{{"X", x}, {"Y", y}}));
    return r ? out.out : r.error().message;
  };
  auto a = make("a");
  // First run: one call per node, 3 in all. The empty Y prints as "<nil>", and every result is
  // escaped because P returns plain text.
  EXPECT_EQ(run(*a, "de"), "<p>a&lt;de&gt;</p><a title=\"a&lt;de1&gt;\">a&lt;de&lt;nil&gt;&gt;q</a>");
  EXPECT_EQ(calls, 3);
  // Same arguments again: all three results are reused, while Q, not pure, runs each time, so
  // plain_calls reaches 2.
  EXPECT_EQ(run(*a, "de"), "<p>a&lt;de&gt;</p><a title=\"a&lt;de1&gt;\">a&lt;de&lt;nil&gt;&gt;q</a>");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(plain_calls, 2);
  // Other arguments, of other kinds: new calls.
  EXPECT_EQ(run(*a, "fr", 2), "<p>a&lt;fr&gt;</p><a title=\"a&lt;fr1&gt;\">a&lt;fr2&gt;q</a>");
  EXPECT_EQ(calls, 6);
  // Only Y changes, from the number 2 to the text "2", and that differs only for the third node: 7
  // calls. The kind of an argument is part of the key even when it prints the same.
  EXPECT_EQ(run(*a, "fr", "2"), "<p>a&lt;fr&gt;</p><a title=\"a&lt;fr1&gt;\">a&lt;fr2&gt;q</a>");
  EXPECT_EQ(calls, 7);
  // A safe "fr" differs from the plain "fr" in all three nodes: 7 + 3 = 10. The output is still
  // escaped, since P's result carries no safe kind.
  EXPECT_EQ(run(*a, Value::Safe(SafeKind::kHTML, "fr"), "2"),
            "<p>a&lt;fr&gt;</p><a title=\"a&lt;fr1&gt;\">a&lt;fr2&gt;q</a>");
  EXPECT_EQ(calls, 10);
  // A map argument is never memoised; a failure is reported every time.
  run(*a, Map{{"k", 1}});
  run(*a, Map{{"k", 1}});
  EXPECT_EQ(calls, 16);
  // The first node fails and ends execution, so each run adds one call: 16 + 2 = 18.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run(*a, "bad"), "template: t:1: executing \"t\" at <P>: error calling P: refused");
  EXPECT_EQ(calls, 18);
  // A new set with the same text and another function.
  a.reset();
  auto b = make("b");
  EXPECT_EQ(run(*b, "de"), "<p>b&lt;de&gt;</p><a title=\"b&lt;de1&gt;\">b&lt;de&lt;nil&gt;&gt;q</a>");
}

// Eight threads share one Set and run both a full Execute and ExecuteTemplate on "content", with
// no Escape called beforehand.
TEST(TmplEscape, ConcurrentExecutionsShareOneEscapedSet) {
  Set set("layout.html");
  // T joins its first two arguments; only "title" calls it, with .L and "t".
  set.AddFuncs({{"T", [](std::span<const Value> a) -> std::expected<Value, std::string> {
                   return Value("T[" + a[0].ToString() + "|" + a[1].ToString() + "]");
                 }}});
  // The "title" block defaults to "x", but index.html's define replaces it, so T[de|t] is
  // expected.
  ASSERT_TRUE(set.Parse("layout.html",
                        "<html><title>{{block \"title\" .}}x{{end}}</title>{{template \"content\" .}}"
                        "<a href=\"{{template \"u\" .}}\">l</a></html>"));
  ASSERT_TRUE(set.Parse("index.html",
                        "{{define \"title\"}}{{T .L \"t\"}}{{end}}{{define \"u\"}}{{.U}}{{end}}"
                        "{{define \"content\"}}<p>{{.X}}</p><script>var s = {{.X}};</script>{{end}}"));
  // U is a javascript: URL, and the href call through "u" must turn it into #ZgotmplZ.
  Value data(Map{{"L", "de"}, {"X", "<b>"}, {"U", "javascript:x"}});
  const std::string want =
      "<html><title>T[de|t]</title><p>&lt;b&gt;</p><script>var s = \"\\u003cb\\u003e\";</script>"
      "<a href=\"#ZgotmplZ\">l</a></html>";
  // Counts failed or mismatched runs from every thread; it is atomic because all threads increment
  // it.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        StringSink out;
        auto r = set.Execute(out, data);
        // A failed run and a wrong output count alike.
        if (!r || out.out != want) ++bad;
        StringSink o2;
        // Executing "content" directly must give the same text it gets inside the layout, where it
        // is also called in a text context.
        auto r2 = set.ExecuteTemplate(o2, "content", data);
        if (!r2 || o2.out != "<p>&lt;b&gt;</p><script>var s = \"\\u003cb\\u003e\";</script>") ++bad;
      }
    });
  }
  // All threads are joined before the count is read, so every increment is visible.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace captcha::tmpl
