/*
 * Tests CsvReader through readAll, the looksLikeNetwork pattern, and parseCSV with the table it
 * builds. Each table-driven test feeds raw text and compares the records, the table's rows or the
 * exact error text. SCOPED_TRACE prints the input, so a failing case can be told apart. The
 * expected errors fix the format callers see: a line and a 1-based byte column pointing at the
 * offending quote, a "record on line N" prefix, and the field-count messages.
 */
#include "asndb/csv.h"

#include <gtest/gtest.h>

#include "asndb/asndb.h"

namespace captcha::asndb {
namespace {

using Records = std::vector<std::vector<std::string>>;

// All records of `data`, or the first error.
std::expected<Records, std::string> readAll(std::string_view data) {
  // Read fills `fields` and answers true for a record, false at the end of the data, or an error;
  // the loop ends at the first false or error.
  CsvReader reader(data);
  Records out;
  std::vector<std::string_view> fields;
  for (;;) {
    auto more = reader.Read(fields);
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    // Each record is copied into owned strings before the next Read. Unescaped fields such as c"d
    // cannot be views into `data`, so the results must not depend on what the views point at.
    out.emplace_back(fields.begin(), fields.end());
  }
}

TEST(CsvReaderTest, Reads) {
  struct Case {
    std::string_view data;
    Records want;
  };
  // Empty lines between records are skipped, but a quoted field keeps them, and a CRLF inside
  // quotes is read as a single LF.
  const Case cases[] = {
      {"", {}},
      {"\n\n\r\n", {}},
      {"a,b,c", {{"a", "b", "c"}}},
      {"a,b,c\n", {{"a", "b", "c"}}},
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\r", {{"a", "b"}}},                             // CR at the end of the data
      {"a\rb,c\n", {{"a\rb", "c"}}},                       // a lone CR is data
      {"\n\na,b\n\n\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},  // empty lines skipped
      {" a , b \n", {{" a ", " b "}}},                     // no trimming
      {",\n,\n", {{"", ""}, {"", ""}}},
      {"a,\n", {{"a", ""}}},
      {"#x,y\n", {{"#x", "y"}}},  // no comment lines
      {"\"a,b\",\"c\"\"d\",\"\"\n", {{"a,b", "c\"d", ""}}},
      {"\"line\nbreak\",x\n", {{"line\nbreak", "x"}}},
      {"\"line\r\nbreak\",x\r\n", {{"line\nbreak", "x"}}},
      {"\"a\"\"\",\"\"\"b\"\n", {{"a\"", "\"b"}}},
      {"\"\n\n\",x\n", {{"\n\n", "x"}}},  // empty lines inside quotes are data
      {"1.0.0.0/24,13335,\"Cloudflare, Inc.\"\n", {{"1.0.0.0/24", "13335", "Cloudflare, Inc."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
    const auto got = readAll(c.data);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CsvReaderTest, Errors) {
  struct Case {
    std::string_view data;
    const char* error;
  };
  const Case cases[] = {
      {"a,b\nc\"d,e\n", "parse error on line 2, column 2: bare \" in non-quoted-field"},
      {"a,b\n c,\"d\n",
       "parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
      {"\"a\"x,b\n", "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"\"a\" ,b\n", "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"a,b\n\"x\ny\"z,b\n",
       "record on line 2; parse error on line 3, column 2: extraneous or missing \" in "
       "quoted-field"},
      {"a,b,c\n1,2,3,4\n", "record on line 2: wrong number of fields"},
      {"a,b,c\n\n\n1,2\n", "record on line 4: wrong number of fields"},
      {"a,b,c\n\"1\n2\",3\n", "record on line 2: wrong number of fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
    const auto got = readAll(c.data);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

// Every accepted string starts with a hex digit and holds a dot or colon. The rejected ones start
// with a colon, a space, a sign or a letter past f, or, like 1 and 1/8, hold neither.
TEST(CsvPatternTest, FirstFieldOfDataLines) {
  for (const char* yes : {"1.0.0.0/24", "2001:db8::/32", "a.b", "F:", "0."}) {
    EXPECT_TRUE(looksLikeNetwork(yes)) << yes;
  }
  for (const char* no : {"network", "::/0", ":1", "", "1", "g.0", " 1.0.0.0/24", "1/8", "-1.2"}) {
    EXPECT_FALSE(looksLikeNetwork(no)) << no;
  }
}

constexpr std::string_view kHeader =
    "network,autonomous_system_number,autonomous_system_organization\n";

TEST(ParseCSVTest, BuildsTable) {
  const std::string data = std::string(kHeader) +
                           "1.0.0.0/24,13335,CLOUDFLARENET\r\n"
                           "1.0.4.0/22,38803,\"Gtelecom, Pty\"\n"
                           "::/0,1,skipped because it begins with a colon\n"
                           "::ffff:0:0/96,2,also skipped\n"
                           "note,3,skipped: no network\n"
                           "2001:200::/32,2500,WIDE Project\n" +
                           std::string(kHeader) +  // the second file's header
                           "1.0.0.0/24,99,Replaced\n";
  const auto t = parseCSV(data);
  ASSERT_TRUE(t.has_value()) << t.error();
  const ASNDB db(*t);
  std::vector<std::string> rows;
  db.Each([&](const ASN& r) {
    rows.push_back(fmt::format("{} {} {}", r.Cidr(), r.Number(), r.Organization()));
    return true;
  });
  EXPECT_EQ(rows,
            (std::vector<std::string>{"1.0.0.0/24 99 Replaced", "1.0.4.0/22 38803 Gtelecom, Pty",
                                      "2001:200::/32 2500 WIDE Project"}));
}

// Header lines alone give a table of size 0, not an error.
TEST(ParseCSVTest, HeaderOnlyGivesEmptyTable) {
  const auto t = parseCSV(std::string(kHeader) + std::string(kHeader));
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ((*t)->Size(), 0u);
}

TEST(ParseCSVTest, Errors) {
  struct Case {
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {std::string(kHeader) + "1.0.0.0/24,1,a\nabc.def,2,b\n",
       "CIDR parse error for abc.def: invalid CIDR address: abc.def\n"},
      {std::string(kHeader) + "1.0.0.0/24,,a\n",
       "ASN parse error for : strconv.ParseInt: parsing \"\": invalid syntax"},
      {std::string(kHeader) + "1.0.0.0/24,1,a,extra\n", "record on line 2: wrong number of fields"},
      {std::string(kHeader) + "1.0.0.0/24,1,a\"b\n",
       "parse error on line 2, column 15: bare \" in non-quoted-field"},
      {"1.0.0.0/24,1\n", "record on line 1: 2 fields, want at least 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto t = parseCSV(c.data);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.error);
  }
}

}  // namespace
}  // namespace captcha::asndb
