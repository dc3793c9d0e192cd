/*
 * Pins the exact bytes of encoded events and the escaping rules of appendJSONString, the latter
 * through a table of named cases. The solve and page-view examples share every field except
 * expires and status, so the pair shows which keys change between the two kinds of event.
 */
#include "events/captcha_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace captcha::events {
namespace {

TEST(EncodeEvent, WorkedExampleSolveAndPageView) {
  CaptchaLog solve{"198.51.100.23", 1573052400, 1573051200, "solved", "/shop/cart?item=12&step=2"};
  EXPECT_EQ(encodeEvent(solve),
            R"({"ip":"198.51.100.23","expires":1573052400,"created":1573051200,"status":"solved",)"
            R"("url":"/shop/cart?item=12\u0026step=2"})");

  CaptchaLog view = solve;
  view.ExpiresAt = 0;
  view.Status = "index";
  EXPECT_EQ(encodeEvent(view),
            R"({"ip":"198.51.100.23","expires":0,"created":1573051200,"status":"index",)"
            R"("url":"/shop/cart?item=12\u0026step=2"})");
}

TEST(EncodeEvent, PageViewWithoutAddressOrURL) {
  // The placeholder for a missing address is escaped like any other text, and an empty URL still
  // yields its key with an empty string.
  EXPECT_EQ(encodeEvent({"<nil>", 0, 1, "index", ""}),
            R"({"ip":"\u003cnil\u003e","expires":0,"created":1,"status":"index","url":""})");
}

TEST(EncodeEvent, NumbersAreBareDecimals) {
  // The int64 extremes show numbers written unquoted, with their sign and without clamping.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(
      encodeEvent({"", lo, hi, "", ""}),
      R"({"ip":"","expires":-9223372036854775808,"created":9223372036854775807,"status":"","url":""})");
  EXPECT_EQ(encodeEvent({"", -5, 7, "", ""}),
            R"({"ip":"","expires":-5,"created":7,"status":"","url":""})");
}

TEST(AppendJSONString, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"plain ASCII and slash", "/a/b?c=d;e", "/a/b?c=d;e"},
      {"html characters", "<a href=x>&amp;</a>", R"(\u003ca href=x\u003e\u0026amp;\u003c/a\u003e)"},
      {"quote and backslash", "say \"hi\" \\o/", R"(say \"hi\" \\o/)"},
      {"short escapes", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1b\x1f", 6),
       R"(\u0000\u0001\u0008\u000c\u001b\u001f)"},
      {"DEL is copied",
       "a\x7f"
       "b",
       "a\x7f"
       "b"},
      {"valid non-ASCII is copied", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"encoded U+FFFD is copied", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"(a\u2028b\u2029c)"},
      {"U+2027 and U+202A are copied", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"lone 0xFF",
       "a\xff"
       "b",
       R"(a\ufffdb)"},
      {"lone continuation bytes", "\x80\xbf", R"(\ufffd\ufffd)"},
      {"truncated three-byte sequence, each byte", "\xe2\x82", R"(\ufffd\ufffd)"},
      {"truncated sequence before ASCII", "\xe2\x82z", R"(\ufffd\ufffdz)"},
      {"overlong two-byte", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"overlong three-byte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"F5 lead byte", "\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"largest code point is copied", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"invalid byte inside valid text", "\xc3\xa9\xff\xc3\xa9", "\xc3\xa9\\ufffd\xc3\xa9"},
  };
  for (const Case& c : cases) {
    // out starts non-empty to show that the literal, quotes included, is appended after existing
    // text rather than replacing it.
    std::string out = "x";
    appendJSONString(out, c.in);
    EXPECT_EQ(out, "x\"" + c.want + "\"") << c.name;
  }
}

}  // namespace
}  // namespace captcha::events
