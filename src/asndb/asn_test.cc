/*
 * Checks record parsing, ordering and the range table. The NewASN tests compare the stored texts,
 * the derived From and To addresses and the exact error strings. The TableTest cases build tables
 * through TableBuilder and read them back through an ASNDB, with Each or with Lookup. The
 * randomized test keeps a plain list of ranges as a model, applies the same later-end-wins
 * replacement as the builder, and compares each lookup with a linear search of that list.
 */
#include "asndb/asn.h"

#include <gtest/gtest.h>

#include <random>

#include "asndb/asndb.h"
#include "asndb/number.h"

namespace captcha::asndb {
namespace {

// Dereferences the parse result without checking it, so every text passed here must be a valid
// address.
net::Address addr(const char* text) { return *net::Address::Parse(text); }

TEST(NewASNTest, BuildsRecord) {
  const auto r = NewASN("1.2.3.4/24", "13", "Some Org, Inc.");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Cidr(), "1.2.3.4/24");  // as given, not normalised
  EXPECT_EQ(r->Network().String(), "1.2.3.0/24");
  EXPECT_TRUE(r->Network().IsIPv4Text());
  // An IPv4 record keeps From and To in the 16-byte IPv4-mapped form (::ffff:a.b.c.d), which is
  // the form the key ordering compares.
  EXPECT_EQ(r->From(), addr("::ffff:1.2.3.0"));
  EXPECT_EQ(r->To(), addr("::ffff:1.2.3.255"));
  EXPECT_EQ(r->Number(), 13);
  EXPECT_EQ(r->Organization(), "Some Org, Inc.");
}

TEST(NewASNTest, Ranges) {
  struct Case {
    const char* cidr;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"0.0.0.0/0", "::ffff:0.0.0.0", "::ffff:255.255.255.255"},
      {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::ffff:1.2.3.0/120", "1.2.3.0", "1.2.3.255"},
      {"2001:DB8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    const auto r = NewASN(c.cidr, "1", "x");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->From(), addr(c.from));
    EXPECT_EQ(r->To(), addr(c.to));
    EXPECT_EQ(r->Cidr(), c.cidr);
  }
}

TEST(NewASNTest, NumberTexts) {
  struct Case {
    const char* text;
    std::int64_t value;  // when error is null
    const char* error;
  };
  // An optional sign and leading zeros are accepted; spaces, underscores, a hex prefix, a lone
  // sign and values past the signed 64-bit bounds fail. The message gives the raw text after "for"
  // and a quoted, escaped form in the reason, as the last case shows with its quote and tab.
  const Case cases[] = {
      {"-1", -1, nullptr},
      {"+5", 5, nullptr},
      {"0", 0, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"", 0, "ASN parse error for : strconv.ParseInt: parsing \"\": invalid syntax"},
      {" 13", 0, "ASN parse error for  13: strconv.ParseInt: parsing \" 13\": invalid syntax"},
      {"13 ", 0, "ASN parse error for 13 : strconv.ParseInt: parsing \"13 \": invalid syntax"},
      {"+", 0, "ASN parse error for +: strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"1_000", 0,
       "ASN parse error for 1_000: strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"0x10", 0, "ASN parse error for 0x10: strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"9223372036854775808", 0,
       "ASN parse error for 9223372036854775808: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0,
       "ASN parse error for -9223372036854775809: strconv.ParseInt: parsing "
       "\"-9223372036854775809\": value out of range"},
      {"a\"b\t", 0,
       "ASN parse error for a\"b\t: strconv.ParseInt: parsing \"a\\\"b\\t\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = NewASN("192.0.2.0/24", c.text, "x");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->Number(), c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(NewASNTest, CidrErrorsEndInNewline) {
  // Each bad text gives one fixed message with the text twice and a trailing newline: no prefix
  // length, a prefix above 32, a leading zero in an octet, empty text and a trailing space are all
  // rejected.
  for (const char* bad : {"abc.def", "1.2.3.4", "1.2.3.4/33", "01.2.3.0/24", "", "1.2.3.0/24 "}) {
    SCOPED_TRACE(bad);
    const auto r = NewASN(bad, "1", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              fmt::format("CIDR parse error for {}: invalid CIDR address: {}\n", bad, bad));
  }
  // The network is checked before the number.
  EXPECT_EQ(NewASN("x", "y", "z").error(), "CIDR parse error for x: invalid CIDR address: x\n");
}

TEST(NewASNTest, LessComparesRangeEnds) {
  const auto a = *NewASN("1.0.0.0/24", "1", "a");
  const auto b = *NewASN("1.0.0.128/25", "2", "b");  // same end
  const auto c = *NewASN("1.0.1.0/24", "3", "c");
  const auto v6 = *NewASN("2001:db8::/32", "4", "d");
  const auto low6 = *NewASN("::/96", "5", "e");  // ends below every IPv4-mapped key
  EXPECT_TRUE(a.Less(c));
  EXPECT_FALSE(c.Less(a));
  EXPECT_FALSE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  EXPECT_TRUE(c.Less(v6));
  EXPECT_TRUE(low6.Less(a));
}

// Collects the records in Each's order, ascending To, as (Cidr, Number, Organization) rows; the
// organisation is copied because its view only lives as long as the table.
std::vector<std::tuple<std::string, std::int64_t, std::string>> records(const ASNDB& db) {
  std::vector<std::tuple<std::string, std::int64_t, std::string>> out;
  db.Each([&](const ASN& r) {
    out.emplace_back(r.Cidr(), r.Number(), std::string(r.Organization()));
    return true;
  });
  return out;
}

TEST(TableTest, LaterRecordWithSameEndWins) {
  using Rows = std::vector<std::tuple<std::string, std::int64_t, std::string>>;
  {
    // Added in order: the general path (not strictly sorted).
    TableBuilder b;
    ASSERT_TRUE(b.Add("1.0.0.0/24", "1", "first"));
    ASSERT_TRUE(b.Add("1.0.0.0/24", "2", "second"));
    ASSERT_TRUE(b.Add("1.0.0.128/25", "3", "third"));  // same end again
    ASSERT_TRUE(b.Add("1.0.1.0/24", "4", "fourth"));
    const ASNDB db(b.Finish());
    EXPECT_EQ(records(db), (Rows{{"1.0.0.128/25", 3, "third"}, {"1.0.1.0/24", 4, "fourth"}}));
  }
  {
    // Out of order, with a non-canonical text that must follow its record.
    TableBuilder b;
    ASSERT_TRUE(b.Add("1.0.1.0/24", "4", "fourth"));
    ASSERT_TRUE(b.Add("1.0.0.7/24", "1", "first"));
    ASSERT_TRUE(b.Add("2001:DB8::/32", "6", "v6"));
    ASSERT_TRUE(b.Add("1.0.0.0/24", "2", "second"));
    ASSERT_TRUE(b.Add("1.0.0.9/24", "5", "fifth"));
    // Added counts every successful Add, replaced records included, while the finished table holds
    // three.
    EXPECT_EQ(b.Added(), 5u);
    const ASNDB db(b.Finish());
    EXPECT_EQ(records(db), (Rows{{"1.0.0.9/24", 5, "fifth"},
                                 {"1.0.1.0/24", 4, "fourth"},
                                 {"2001:DB8::/32", 6, "v6"}}));
  }
}

TEST(TableTest, OrganisationNamesStoredOnce) {
  TableBuilder b;
  ASSERT_TRUE(b.Add("1.0.0.0/24", "1", "Shared Org"));
  ASSERT_TRUE(b.Add("1.0.1.0/24", "2", "Other"));
  ASSERT_TRUE(b.Add("1.0.2.0/24", "1", "Shared Org"));
  ASSERT_TRUE(b.Add("1.0.3.0/24", "3", "Shared Org"));  // same name, other ASN
  const ASNDB db(b.Finish());
  // Equal data pointers show that records 0, 2 and 3 share one stored name even though record 3
  // has another ASN, while "Other" is stored apart.
  std::vector<const char*> data;
  db.Each([&](const ASN& r) {
    data.push_back(r.Organization().data());
    return true;
  });
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0], data[2]);
  EXPECT_EQ(data[0], data[3]);
  EXPECT_NE(data[0], data[1]);
}

// The table against a model: a plain list of ranges, searched linearly for
// the record with the smallest end not below the address.
TEST(TableTest, LookupAgreesWithLinearScan) {
  // The fixed seed makes every run draw the same ranges and addresses.
  std::mt19937_64 rng(42);
  struct Range {
    net::Network network;
    Key end;
    std::int64_t asn;
  };
  std::vector<Range> model;
  TableBuilder b;
  const auto randomAddress = [&](bool v4) {
    net::Address::Bytes x{};
    if (v4) {
      // IPv4 addresses are built directly in IPv4-mapped form: bytes 10 and 11 set to 0xff, the
      // last four random.
      x[10] = x[11] = 0xff;
      for (int k = 12; k < 16; ++k) x[k] = static_cast<std::uint8_t>(rng());
    } else {
      for (auto& y : x) y = static_cast<std::uint8_t>(rng());
      x[0] = static_cast<std::uint8_t>(0x20 + rng() % 4);  // keep clear of private fd00::/8
    }
    return net::Address::FromBytes(x);
  };
  for (int i = 0; i < 3000; ++i) {
    const bool v4 = rng() % 3 != 0;
    // Prefix lengths run from 8 to 32 for IPv4 (8 plus 0..24) and from 16 to 64 for IPv6 (16 plus
    // 0..48).
    const int bits = v4 ? static_cast<int>(8 + rng() % 25) : static_cast<int>(16 + rng() % 49);
    const net::Address a = randomAddress(v4);
    const std::string cidr =
        fmt::format("{}/{}", v4 ? a.String().c_str() : a.String().c_str(), bits);
    const std::int64_t asn = static_cast<std::int64_t>(rng() % 100000);
    // Organisation names cycle through 500 values, so many records share a name.
    ASSERT_TRUE(b.Add(cidr, std::to_string(asn), fmt::format("org {}", asn % 500)));
    const net::Network n = *net::Network::Parse(cidr);
    // Later records with the same end replace earlier ones in the model too.
    std::erase_if(model, [&](const Range& r) { return r.network.Last() == n.Last(); });
    model.push_back({n, keyOf(n.Last()), asn});
  }
  const ASNDB db(b.Finish());
  // The sizes match only when the builder dropped exactly the records the model erased.
  ASSERT_EQ(db.Size(), model.size());
  for (int i = 0; i < 20000; ++i) {
    const net::Address a = randomAddress(rng() % 2 == 0);
    // Addresses answered from a private network have no counterpart in the model, so they are
    // skipped.
    if (db.Lookup(a) && db.Lookup(a)->Number() == -1) continue;  // private
    const Range* best = nullptr;
    const Key key = keyOf(a);
    // Linear search for the smallest end that is not below the address's key.
    for (const Range& r : model) {
      if (r.end < key) continue;
      if (best == nullptr || r.end < best->end) best = &r;
    }
    const auto found = db.Lookup(a);
    // A record must be found exactly when some model range ends at or above the address.
    ASSERT_EQ(found.has_value(), best != nullptr) << a;
    if (best) {
      EXPECT_EQ(found->Number(), best->asn) << a;
      EXPECT_EQ(found->Network(), best->network) << a;
      // When the address lies in the found range, From is not above it.
      if (best->network.Contains(a)) {
        // Lookup compares only range ends, so the From check applies only when the model says the
        // address lies inside the range.
        EXPECT_FALSE(keyOf(a) < keyOf(found->From())) << a;
      }
    }
  }
}

}  // namespace
}  // namespace captcha::asndb
