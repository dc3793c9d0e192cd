/*
 * Checks the lookup rules of ASNDB on small tables built by the table helper: matching by the next
 * range end, private answers winning over table records, an empty database, ordered and stoppable
 * Each, and records and snapshots that outlive a replaced table.
 */
#include "asndb/asndb.h"

#include <gtest/gtest.h>

namespace captcha::asndb {
namespace {

net::Address addr(const char* text) { return *net::Address::Parse(text); }

// A failed Add is reported without stopping, so the table holds only the rows that parsed.
std::shared_ptr<const Table> table(std::initializer_list<std::array<const char*, 3>> rows) {
  TableBuilder b;
  for (const auto& r : rows) {
    auto added = b.Add(r[0], r[1], r[2]);
    EXPECT_TRUE(added) << added.error();
  }
  return b.Finish();
}

TEST(ASNDBTest, LookupTakesNextRangeEnd) {
  const ASNDB db(
      table({{"1.0.0.0/24", "13335", "CLOUDFLARENET"}, {"1.0.4.0/22", "38803", "GTELECOM"}}));
  struct Case {
    const char* address;
    const char* cidr;  // nullptr: no record
  };
  const Case cases[] = {
      {"1.0.0.0", "1.0.0.0/24"},
      {"1.0.0.255", "1.0.0.0/24"},
      {"1.0.1.1", "1.0.4.0/22"},  // in no range: the next range above
      {"1.0.7.255", "1.0.4.0/22"},
      {"1.0.8.0", nullptr},
      {"223.255.255.255", nullptr},
      {"::1", "1.0.0.0/24"},  // below every IPv4-mapped key: the first record
      {"fc00::1", nullptr},   // not private, above every IPv4 range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto r = db.Lookup(addr(c.address));
    ASSERT_EQ(r.has_value(), c.cidr != nullptr);
    if (r) {
      EXPECT_EQ(r->Cidr(), c.cidr);
    }
  }
  // The IPv4 text and its IPv4-mapped form are one value and one record.
  EXPECT_EQ(db.Lookup(addr("1.0.4.7"))->To(), db.Lookup(addr("::ffff:1.0.4.7"))->To());
}

TEST(ASNDBTest, PrivateShortcut) {
  // The table covers the private ranges too; the private answer wins.
  const ASNDB db(table({{"0.0.0.0/0", "7", "everything v4"}, {"::/0", "8", "everything v6"}}));
  struct Case {
    const char* address;
    const char* cidr;
    std::int64_t asn;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.0.0.0/8", -1},
      {"192.168.0.1", "192.168.0.0/16", -1},
      {"172.20.0.1", "172.16.0.0/12", -1},
      {"127.0.0.1", "127.0.0.0/8", -1},
      {"fd12::1", "fd00::/8", -1},
      {"::ffff:10.0.0.7", "10.0.0.0/8", -1},
      {"fc00::1", "::/0", 8},
      {"::1", "0.0.0.0/0", 7},  // ::1 is below every IPv4 key
      {"169.254.0.1", "0.0.0.0/0", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto r = db.Lookup(addr(c.address));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Cidr(), c.cidr);
    EXPECT_EQ(r->Number(), c.asn);
    if (c.asn == -1) {
      EXPECT_EQ(r->Organization(), "Private Network");
      EXPECT_EQ(r->From(), r->Network().First());
      EXPECT_EQ(r->To(), r->Network().Last());
    }
  }
  EXPECT_EQ(db.Lookup(addr("10.0.0.1"))->To(), addr("10.255.255.255"));
}

TEST(ASNDBTest, EmptyTable) {
  const ASNDB db;
  EXPECT_EQ(db.Size(), 0u);
  EXPECT_FALSE(db.Lookup(addr("203.0.113.9")));
  EXPECT_FALSE(db.Lookup(addr("::1")));
  EXPECT_FALSE(db.Lookup(addr("2001:db8::1")));
  EXPECT_FALSE(db.Lookup(net::Address()));
  EXPECT_TRUE(db.Lookup(addr("10.0.0.1")));  // private needs no table
  int visits = 0;
  db.Each([&](const ASN&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
}

TEST(ASNDBTest, EachVisitsInOrderAndStops) {
  const ASNDB db(
      table({{"2001:db8::/32", "3", "c"}, {"1.0.1.0/24", "2", "b"}, {"1.0.0.0/24", "1", "a"}}));
  EXPECT_EQ(db.Size(), 3u);
  std::vector<std::int64_t> seen;
  db.Each([&](const ASN& r) { return seen.push_back(r.Number()), true; });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  seen.clear();
  db.Each([&](const ASN& r) { return seen.push_back(r.Number()), false; });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1}));
}

TEST(ASNDBTest, RecordOutlivesReplacedTable) {
  ASNDB db(table({{"1.0.0.0/24", "1", "old org"}}));
  const std::shared_ptr<const Table> snapshot = db.Current();
  const auto old = db.Lookup(addr("1.0.0.1"));
  ASSERT_TRUE(old);
  const std::string_view oldOrg = old->Organization();
  // The snapshot and the handle each share the old table, so Install replaces only the database's
  // pointer and the old organisation view stays valid.
  db.Install(table({{"1.0.0.0/24", "2", "new org"}, {"2.0.0.0/24", "3", "x"}}));
  EXPECT_EQ(db.Size(), 2u);
  EXPECT_EQ(db.Lookup(addr("1.0.0.1"))->Number(), 2);
  // The handle and the request's snapshot still see the old table.
  EXPECT_EQ(old->Number(), 1);
  EXPECT_EQ(oldOrg, "old org");
  EXPECT_EQ(db.Lookup(snapshot, addr("1.0.0.1"))->Number(), 1);
  // The private answer comes from the database, not the table, so it is the same on any snapshot.
  EXPECT_EQ(db.Lookup(snapshot, addr("10.0.0.1"))->Number(), -1);
}

}  // namespace
}  // namespace captcha::asndb
