// The language itself, in text mode (no escaping): parsing, execution,
// built-in functions, printf, errors and the limits.
#include <gtest/gtest.h>

#include <string>

#include "tmpl/template.h"

namespace captcha::tmpl {
namespace {

// Covers each value kind the language prints. "M" lists key b before a, which shows that printing
// and ranging go in key order ("map[a:1 b:2]", "a1b2"). "E" is the falsy empty string, and "H" is
// pre-escaped HTML that text mode prints as is.
Value testData() {
  // Any argument other than a single int is rejected with "want one int", the message the
  // call-error case expects.
  Function twice = [](std::span<const Value> args) -> std::expected<Value, std::string> {
    if (args.size() != 1 || args[0].kind() != Value::Kind::kInt) return std::unexpected(std::string("want one int"));
    return Value(args[0].AsInt() * 2);
  };
  return Value(Map{
      {"A", "alpha"},
      {"N", 42},
      {"F", 3.5},
      {"T", true},
      {"E", ""},
      {"Nil", Value()},
      {"L", List{1, 2, 3}},
      {"S", List{"x", "y"}},
      {"M", Map{{"b", 2}, {"a", 1}}},
      {"Nested", Map{{"X", Map{{"Y", "deep"}}}}},
      {"Twice", twice},
      {"H", Value::Safe(SafeKind::kHTML, "<b>")},
  });
}

// "fail" always errors with "boom". "join" appends each argument's ToString plus ";", so with no
// arguments it yields the empty string.
FuncMap testFuncs() {
  return {
      {"fail", [](std::span<const Value>) -> std::expected<Value, std::string> {
         return std::unexpected(std::string("boom"));
       }},
      {"join", [](std::span<const Value> args) -> std::expected<Value, std::string> {
         std::string s;
         for (const auto& a : args) s += a.ToString() + ";";
         return Value(s);
       }},
  };
}

// Each call builds a fresh text-mode set rooted at "t" and parses the text as "t", so its
// top-level text is what Execute runs. It returns the first error from either Parse or Execute.
std::expected<std::string, Error> render(std::string_view text, const Value& data = testData(),
                                         ExecOptions opts = {}) {
  Set set("t", Mode::kText);
  set.AddFuncs(testFuncs());
  if (auto r = set.Parse("t", text); !r) return std::unexpected(r.error());
  StringSink out;
  if (auto r = set.Execute(out, data, opts); !r) return std::unexpected(r.error());
  return out.out;
}

struct Case {
  const char* text;
  const char* want;
};

TEST(TmplText, ExecutesTheLanguage) {
  // Some cases pin subtle rules. "and" returns its first falsy argument or else its last one, and
  // "or" its first truthy or else its last one, so {{or 0 .E}} prints "". The index 10 calls never
  // run, which shows short-circuiting. {{-3}} is the number -3, while {{- 3}} trims the preceding
  // space.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"{{.A}} {{.N}} {{.F}} {{.T}}", "alpha 42 3.5 true"},
      {"{{.Missing}}|{{.Nil}}|{{.Missing.Deeper}}", "<no value>|<nil>|<no value>"},
      {"{{.L}} {{.M}} {{.S}}", "[1 2 3] map[a:1 b:2] [x y]"},
      {"{{.Nested.X.Y}} {{$.Nested.X.Y}}", "deep deep"},
      {"{{if .T}}y{{else}}n{{end}}{{if .E}}y{{else if .N}}n{{end}}", "yn"},
      {"{{if .Nil}}y{{else if .L}}list{{else}}n{{end}}", "list"},
      {"{{range .L}}[{{.}}]{{end}}", "[1][2][3]"},
      {"{{range $i, $e := .S}}{{$i}}={{$e}};{{end}}", "0=x;1=y;"},
      {"{{range $e := .S}}{{$e}}{{end}}", "xy"},
      {"{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a1b2"},
      {"{{range .Missing}}x{{else}}empty{{end}}", "empty"},
      {"{{range .L}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"{{range .L}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"{{with .A}}{{.}}{{end}}{{with .E}}x{{else}}-{{end}}{{with .E}}x{{else with .N}}{{.}}{{end}}",
       "alpha-42"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{$x := .A}}{{with .N}}{{$x}}:{{.}}{{end}}", "alpha:42"},
      {"{{$v := 0}}{{range .L}}{{$v = .}}{{end}}{{$v}}", "3"},
      {"{{$k := \"\"}}{{range $key, $x := .M}}{{$k = $key}}{{end}}{{$k}}", "b"},
      {"{{with $x := .N}}{{$x}}{{end}}", "42"},
      {"{{define \"t2\"}}[{{.}}]{{end}}{{template \"t2\" .A}}{{template \"t2\"}}", "[alpha][<no value>]"},
      {"{{define \"t2\"}}{{$}}{{end}}{{$x := 1}}{{template \"t2\" .A}}", "alpha"},
      {"{{block \"b\" .A}}<{{.}}>{{end}}", "<alpha>"},
      {"a {{- /* comment */ -}} b {{- 1}} {{2 -}} c", "ab1 2c"},
      {"{{-3}} {{- 3}}", "-33"},
      {"{{`raw\\n`}} {{\"esc\\t\\u00e9\\x41\"}} {{'a'}}", "raw\\n esc\t\u00e9A 97"},
      {"{{0x1F}} {{1e3}} {{-5}} {{1_000}} {{0b101}} {{0o17}} {{017}} {{.5}}", "31 1000 -5 1000 5 15 15 0.5"},
      {"{{and 1 0 2}} {{or 0 \"\" 3}} {{not .E}} {{and 1 2}} {{or 0 .E}}", "0 3 true 2 "},
      {"{{and .E (index .L 10)}}{{or .T (index .L 10)}}", "true"},
      {"{{len .A}} {{len .L}} {{len .M}}", "5 3 2"},
      {"{{index .L 1}} {{index .M \"b\"}} {{index .M \"zz\"}} {{index .Nested \"X\" \"Y\"}} {{index .A 0}}",
       "2 2 <nil> deep 97"},
      {"{{slice .A 1 3}} {{slice .L 1}} {{slice .L}} {{slice .L 0 1 2}}", "lp [2 3] [1 2 3] [1]"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}|{{print}}", "1 2ab3|1 a\n|"},
      {"{{eq .A \"alpha\"}} {{eq .N 1 42}} {{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}}",
       "true true true true true true false"},
      {"{{eq .Nil nil}} {{eq .Missing 1}} {{eq .H \"<b>\"}}", "true false true"},
      {"{{html \"<a&'\\\">\"}} {{js \"a'b<\\\"=\"}} {{urlquery \"a b&c/\"}} {{html 1 2}}",
       "&lt;a&amp;&#39;&#34;&gt; a\\'b\\u003C\\\"\\u003D a+b%26c%2F 1 2"},
      {"{{.A | printf \"%s!\"}} {{index .L 0 | printf \"%d-%d\" 9}} {{.N | printf \"%d\" | len}}",
       "alpha! 9-1 2"},
      {"{{(index .L 0)}} {{(.Nested.X).Y}} {{(index .Nested \"X\").Y}}", "1 deep deep"},
      {"{{call .Twice 21}} {{join 1 \"x\" .L}} {{join}}", "42 1;x;[1 2 3]; "},
      {"{{.H}}", "<b>"},
      {"{{if and .T (not .E) (gt (len .L) 2)}}ok{{end}}", "ok"},
  };
  // ASSERT stops at the first case that fails to render, reporting the text and the error message.
  for (const auto& c : cases) {
    auto got = render(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TmplText, PrintfFollowsGo) {
  // Mismatches follow Go's fmt forms: %!verb(type=value) for a wrong type, %!s(MISSING) for a
  // missing argument and %!(EXTRA type=value) for a surplus one. For "%*d|%.*f" with 4 7 1 2.25,
  // width 4 pads 7 to "   7", and precision 1 rounds 2.25 to "2.2".
  const Case cases[] = {
      {"{{printf \"%5.2f|%-4d|%04d|%x|%X|%o|%b|%c|%q|%v|%t|%%\" 3.14159 7 42 255 255 8 5 65 \"hi\" .L true}}",
       " 3.14|7   |0042|ff|FF|10|101|A|\"hi\"|[1 2 3]|true|%"},
      {"{{printf \"%d|%s %s|%s\" \"x\" \"a\"}}", "%!d(string=x)|a %!s(MISSING)|%!s(MISSING)"},
      {"{{printf \"%s\" \"a\" 1}}", "a%!(EXTRA int=1)"},
      {"{{printf \"%v %v %v %v %v\" 1e6 1e-7 123456.0 0.0001 100.0}}", "1e+06 1e-07 123456 0.0001 100"},
      {"{{printf \"%e %g %.3g %E %G\" 1234.5678 0.000012 1234.5678 1.0 1e21}}",
       "1.234568e+03 1.2e-05 1.23e+03 1.000000E+00 1E+21"},
      {"{{printf \"%+d % d %x %#x %#o %X\" 5 5 -255 255 8 \"hi\"}}", "+5  5 -ff 0xff 010 6869"},
      {"{{printf \"%q %+q %#U %U\" \"a\\n\\\"é\" \"é\" 233 65}}", "\"a\\n\\\"é\" \"\\u00e9\" U+00E9 'é' U+0041"},
      {"{{printf \"[%6s][%-6s][%.2s][%06d][%-06d]\" \"ab\" \"ab\" \"abc\" -42 7}}",
       "[    ab][ab    ][ab][-00042][7     ]"},
      {"{{printf \"%*d|%.*f\" 4 7 1 2.25}}", "   7|2.2"},
      {"{{printf \"%v %s %d\" .Nil .Nil .Nil}}", "<nil> %!s(<nil>) %!d(<nil>)"},
      {"{{printf \"%s %v %d\" .M .S .L}}", "map[a:%!s(int=1) b:%!s(int=2)] [x y] [1 2 3]"},
      {"{{printf \"%f %t\" 1 3}}", "%!f(int=1) %!t(int=3)"},
      {"{{printf \"%x % x %X\" \"hi\" \"hi\" 3.5}}", "6869 68 69 %!X(float64=3.5)"},
      {"{{printf \"%5t|%-5v|%3c\" true .Nil 66}}", " true|<nil>|  B"},
      {"{{printf \"%\"}}{{printf \"%!\"}}", "%!(NOVERB)%!!(MISSING)"},
  };
  for (const auto& c : cases) {
    auto got = render(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TmplText, ParseErrorsNameTemplateLineAndProblem) {
  const Case cases[] = {
      {"{{.A", "template: t:1: unclosed action"},
      {"a\nb\n{{if .A}}", "template: t:3: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{define \"x\"}}{{else}}{{end}}", "template: t:1: unexpected {{else}} in define clause"},
      {"{{nofunc 1}}", "template: t:1: function \"nofunc\" not defined"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{if .T}}{{$y := 1}}{{end}}{{$y}}", "template: t:1: undefined variable \"$y\""},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .L}}{{define \"q\"}}{{end}}{{end}}", "template: t:1: unexpected <define> in command"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
       "template: t:1: template: multiple definition of template \"a\""},
      {"{{1 | 2}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      // Regression (found by fuzzing): a backslash at the very end of input.
      {"{{\"abc\\", "template: t:1: unterminated quoted string"},
      {"{{'\\", "template: t:1: unterminated character constant"},
      {"{{/* open", "template: t:1: unclosed comment"},
      {"{{/* c */ x}}", "template: t:1: comment ends before closing delimiter"},
      {"{{3x}}", "template: t:1: bad number syntax: \"3x\""},
      {"{{.A{{end}}", "template: t:1: bad character U+007B '{'"},
      {"{{$x=1}}", "template: t:1: bad character U+003D '='"},
      {"{{(.A}}", "template: t:1: unclosed left paren"},
      {"{{.A)}}", "template: t:1: unexpected \")\" in command"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{template .A}}", "template: t:1: unexpected \".A\" in template clause"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{range $a, $b, $c := .L}}{{end}}", "template: t:1: missing := in range"},
      {"{{with $a, $b := .L}}{{end}}", "template: t:1: too many declarations in with"},
      {"{{.A.}}", "template: t:1: unexpected <.> in operand"},
      {"{{\"a\".B}}", "template: t:1: unexpected . after term \"\\\"a\\\"\""},
      {"{{1i}}", "template: t:1: complex numbers are not supported: \"1i\""},
  };
  for (const auto& c : cases) {
    auto got = render(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " rendered " << *got;
    EXPECT_EQ(got.error().kind, Error::Kind::kParse) << c.text;
    EXPECT_EQ(got.error().message, c.want) << c.text;
  }
}

TEST(TmplText, ExecutionErrorsNameTemplateLineAndNode) {
  // Messages name the template being executed and the failing node. The recursion case reports "r"
  // and the call limit of 1000 (kMaxCallDepth), not the parse nesting limit.
  const Case cases[] = {
      {"x\n{{.A.B}}", "template: t:2: executing \"t\" at <.A.B>: can't evaluate field B in type string"},
      {"{{.Nil.B}}", "template: t:1: executing \"t\" at <.Nil.B>: nil pointer evaluating interface {}.B"},
      {"{{index .L 5}}", "template: t:1: executing \"t\" at <index>: error calling index: index out of range: 5"},
      {"{{index .M 1}}",
       "template: t:1: executing \"t\" at <index>: error calling index: value has type int; should be string"},
      {"{{template \"nope\"}}", "template: t:1: executing \"t\" at <template \"nope\">: template \"nope\" not defined"},
      {"{{len 3}}", "template: t:1: executing \"t\" at <len>: error calling len: len of type int"},
      {"{{.M 1}}", "template: t:1: executing \"t\" at <.M>: M is not a method but has arguments"},
      {"{{fail}}", "template: t:1: executing \"t\" at <fail>: error calling fail: boom"},
      {"{{call .Twice \"x\"}}", "template: t:1: executing \"t\" at <call>: error calling call: want one int"},
      {"{{call .A}}", "template: t:1: executing \"t\" at <call>: error calling call: non-function of type string"},
      {"{{lt 1 \"a\"}}", "template: t:1: executing \"t\" at <lt>: error calling lt: incompatible types for comparison"},
      {"{{lt true false}}", "template: t:1: executing \"t\" at <lt>: error calling lt: invalid type for comparison"},
      {"{{eq .L .L}}", "template: t:1: executing \"t\" at <eq>: error calling eq: non-comparable type []interface {}"},
      {"{{not 1 2}}", "template: t:1: executing \"t\" at <not>: wrong number of args for not: want 1 got 2"},
      {"{{printf 1}}", "template: t:1: executing \"t\" at <printf>: wrong type for value; expected string; got int"},
      {"{{range .A}}{{end}}", "template: t:1: executing \"t\" at <.A>: range can't iterate over alpha"},
      {"{{.A 1}}", "template: t:1: executing \"t\" at <.A>: A is not a method but has arguments"},
      {"{{1 2}}", "template: t:1: executing \"t\" at <1 2>: can't give argument to non-function 1"},
      {"{{.Twice}}", "template: t:1: executing \"t\" at <.Twice>: can't print .Twice of type func"},
      {"{{slice .L 2 1}}", "template: t:1: executing \"t\" at <slice>: error calling slice: invalid slice index: 2 > 1"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
       "template: t:1: executing \"r\" at <template \"r\">: exceeded maximum template depth (1000)"},
  };
  for (const auto& c : cases) {
    auto got = render(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " rendered " << *got;
    EXPECT_EQ(got.error().kind, Error::Kind::kExec) << c.text;
    EXPECT_EQ(got.error().message, c.want) << c.text;
  }
}

// Output goes to the sink as it is produced, so "before " stays written while " after" never
// appears.
TEST(TmplText, OutputBeforeAnErrorIsWrittenAsProduced) {
  Set set("t", Mode::kText);
  ASSERT_TRUE(set.Parse("t", "before {{.A.B}} after"));
  StringSink out;
  auto r = set.Execute(out, testData());
  ASSERT_FALSE(r);
  EXPECT_EQ(out.out, "before ");
}

TEST(TmplText, SinkRefusalStopsExecution) {
  struct Refusing : Sink {
    int calls = 0;
    // Accepts the first write ("a") and refuses the second (the first "alpha"): ++calls < 2 is
    // true for call 1 and false for call 2.
    bool Write(std::string_view) override { return ++calls < 2; }
  } sink;
  Set set("t", Mode::kText);
  ASSERT_TRUE(set.Parse("t", "a{{.A}}b{{.A}}c"));
  auto r = set.Execute(sink, testData());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::kWrite);
  // Exactly two calls show that nothing more is written once the sink refuses.
  EXPECT_EQ(sink.calls, 2);
}

TEST(TmplText, StepLimitStopsRunawayTemplates) {
  // Doubling recursion bounded only by the data: 2^20 calls without a limit.
  Set set("t", Mode::kText);
  ASSERT_TRUE(set.Parse("t",
                        "{{define \"r\"}}{{if .}}{{template \"r\" (slice . 1)}}{{template \"r\" (slice . 1)}}"
                        "{{end}}{{end}}{{template \"r\" .}}"));
  StringSink out;
  // The 10000-step limit ends execution long before the 2^20 calls, and the message reports the
  // limit.
  auto r = set.Execute(out, Value("abcdefghijklmnopqrst"), ExecOptions{.max_steps = 10000});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("execution stopped after 10000 steps"), std::string::npos);
}

TEST(TmplText, NestingDepthIsLimited) {
  std::string deep;
  // 600 nested ifs exceed kMaxParseDepth (500), so parsing fails before anything runs.
  for (int i = 0; i < 600; ++i) deep += "{{if .}}";
  for (int i = 0; i < 600; ++i) deep += "{{end}}";
  auto r = render(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nesting deeper than 500"), std::string::npos) << r.error().message;

  // Parenthesised pipelines count toward the same depth, so 600 parentheses fail the same way.
  std::string parens = "{{";
  for (int i = 0; i < 600; ++i) parens += "(";
  parens += "1";
  for (int i = 0; i < 600; ++i) parens += ")";
  parens += "}}";
  r = render(parens);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nesting deeper than 500"), std::string::npos) << r.error().message;

  // Just under the limit still works.
  std::string ok;
  // Each {{with .}} keeps dot as the data map, so the innermost {{.A}} still prints "alpha".
  for (int i = 0; i < 400; ++i) ok += "{{with .}}";
  ok += "{{.A}}";
  for (int i = 0; i < 400; ++i) ok += "{{end}}";
  auto good = render(ok);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(*good, "alpha");
}

TEST(TmplText, RecursionThroughDeeplyNestedTemplatesIsBounded) {
  // 490 levels of nesting per call, recursing: without a bound on the total
  // nesting this exhausts the stack long before the call limit.
  std::string body = "{{define \"r\"}}";
  // Each recursive call adds 490 nesting levels, so the 3000 total-nesting bound is reached after
  // a handful of calls, far short of the 1000-call limit.
  for (int i = 0; i < 490; ++i) body += "{{with .}}";
  body += "{{template \"r\" .}}";
  for (int i = 0; i < 490; ++i) body += "{{end}}";
  body += "{{end}}{{template \"r\" .}}";
  // HTML mode also goes through the escaper, and it must report the same bound.
  for (Mode mode : {Mode::kText, Mode::kHTML}) {
    Set set("t", mode);
    ASSERT_TRUE(set.Parse("t", body));
    StringSink out;
    auto r = set.Execute(out, Value(1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("exceeded maximum template nesting depth (3000)"), std::string::npos)
        << r.error().message;
  }
}

TEST(TmplSet, LaterDefinitionsReplaceEarlierOnesUnlessEmpty) {
  Set set("layout", Mode::kText);
  ASSERT_TRUE(set.Parse("layout", "{{define \"a\"}}A1{{end}}{{define \"b\"}}B1{{end}}[{{template \"a\"}}|{{template \"b\"}}]"));
  // "a" gets a non-empty new body and is replaced. The body of "b" is only white space, so B1
  // stays.
  ASSERT_TRUE(set.Parse("page", "{{define \"a\"}}A2{{end}}{{define \"b\"}} \n\t{{end}}"));
  StringSink out;
  ASSERT_TRUE(set.Execute(out, Value()));
  // The root "layout" now calls the replaced "a", giving "[A2|B1]".
  EXPECT_EQ(out.out, "[A2|B1]");
  EXPECT_TRUE(set.Defined("page"));
  // "page" exists, with an empty top-level text, because it was a new name. Names come back
  // sorted.
  EXPECT_EQ(set.Names(), (std::vector<std::string>{"a", "b", "layout", "page"}));
  // A page whose top-level text is empty keeps the layout's text.
  Set s2("layout.html", Mode::kText);
  ASSERT_TRUE(s2.Parse("layout.html", "L"));
  // White space and a comment count as an empty body, so the root keeps "L".
  ASSERT_TRUE(s2.Parse("layout.html", "  {{/* nothing */}} "));
  StringSink o2;
  ASSERT_TRUE(s2.Execute(o2, Value()));
  EXPECT_EQ(o2.out, "L");
}

TEST(TmplSet, FailedParseLeavesTheSetUnchanged) {
  Set set("t", Mode::kText);
  ASSERT_TRUE(set.Parse("t", "{{define \"a\"}}one{{end}}{{template \"a\"}}"));
  // This parse fails at {{if}} after defining "a" as "two", and the earlier "one" must remain.
  ASSERT_FALSE(set.Parse("p", "{{define \"a\"}}two{{end}}{{if}}"));
  StringSink out;
  ASSERT_TRUE(set.Execute(out, Value()));
  EXPECT_EQ(out.out, "one");
}

TEST(TmplSet, ParseAfterExecuteIsRefused) {
  Set set("t", Mode::kText);
  ASSERT_TRUE(set.Parse("t", "x"));
  StringSink out;
  ASSERT_TRUE(set.Execute(out, Value()));
  auto r = set.Parse("t", "y");
  ASSERT_FALSE(r);
  // Execute froze the set, so any later Parse is refused, even for a name that already exists.
  EXPECT_EQ(r.error().message, "template: t: cannot Parse after Execute");
}

TEST(TmplSet, FunctionsMustBeAddedBeforeParsingAndMayReplaceBuiltins) {
  Set set("t", Mode::kText);
  // "T" is not yet added, so the parse fails with an undefined-function error.
  ASSERT_FALSE(set.Parse("t", "{{T \"de\" \"id\"}}"));
  set.AddFuncs({{"T", [](std::span<const Value> a) -> std::expected<Value, std::string> {
                   return Value("T[" + a[0].ToString() + "|" + a[1].ToString() + "]");
                 }},
                {"len", [](std::span<const Value>) -> std::expected<Value, std::string> { return Value(-1); }}});
  ASSERT_TRUE(set.Parse("t", "{{T \"de\" \"id\" 3}} {{len \"abc\"}}"));
  StringSink out;
  ASSERT_TRUE(set.Execute(out, Value()));
  EXPECT_EQ(out.out, "T[de|id] -1");
}

TEST(TmplSet, TranslationTextWithCount) {
  Set set("msg", Mode::kText);
  ASSERT_TRUE(set.Parse("msg", "{{.Count}} files for {{.Name}} <b>&"));
  StringSink out;
  ASSERT_TRUE(set.Execute(out, Value(Map{{"Count", 3}, {"Name", "<Bob>"}})));
  // The same text in HTML mode would have escaped "<Bob>".
  EXPECT_EQ(out.out, "3 files for <Bob> <b>&");  // text mode escapes nothing
}

TEST(TmplSet, ExecuteTemplateRunsANamedTemplate) {
  Set set("t", Mode::kText);
  ASSERT_TRUE(set.Parse("t", "{{define \"x\"}}X{{.}}{{end}}root"));
  StringSink out;
  ASSERT_TRUE(set.ExecuteTemplate(out, "x", Value(1)));
  EXPECT_EQ(out.out, "X1");
  // out already holds "X1" from the first call. The error names the unknown template and the set's
  // root "t".
  auto r = set.ExecuteTemplate(out, "nope", Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "template: no template \"nope\" associated with template \"t\"");
}

}  // namespace
}  // namespace captcha::tmpl
