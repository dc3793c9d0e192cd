/*
 * Tests the archive import against a FakeServer that answers URLs from a map and records every
 * request. Archives are built in memory by makeZip, and digests come from md5. The cases cover
 * member selection and order, forms of the checksum text, answer statuses and transport errors,
 * damaged or oversized archives, CSV errors, New and Refresh, and lookups running while tables are
 * installed. Expected error texts are compared exactly, so any change in wording or in line and
 * column counting shows up here.
 */
#include "asndb/maxmind.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <atomic>
#include <map>
#include <thread>

#include "asndb/asndb.h"

namespace captcha::asndb {
namespace {

// One archive entry. A name ending in / becomes a directory entry; otherwise the content is stored
// uncompressed when deflate is false.
struct Member {
  std::string name;
  std::string content;
  bool deflate = true;
};

// A ZIP archive with these members, in this order, built in memory.
std::string makeZip(const std::vector<Member>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  EXPECT_NE(src, nullptr);
  // Keeping the source lets it outlive zip_close, which writes the finished archive into it. The
  // source is then reopened, read back into a string and freed at the end.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  EXPECT_NE(za, nullptr);
  for (const Member& m : members) {
    if (m.name.ends_with("/")) {
      EXPECT_GE(zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // zip_source_buffer does not copy the content, and the archive is written only at zip_close,
    // so `members` must stay alive until then; it does, being the caller's argument.
    zip_source_t* s = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
    const zip_int64_t index = zip_file_add(za, m.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0);
    // Stored members keep their bytes verbatim in the archive, which the CRC test relies on to
    // find and alter its text.
    EXPECT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                                       m.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9),
              0);
  }
  EXPECT_EQ(zip_close(za), 0);
  std::string out;
  EXPECT_EQ(zip_source_open(src), 0);
  char buf[4096];
  for (zip_int64_t n; (n = zip_source_read(src, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&error);
  return out;
}

// Computed apart from md5Hex in the code under test, by formatting each byte with {:02x}, so both
// must agree on lower-case hex.
std::string md5(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// Never dialled: FakeServer matches URLs as exact strings, so these must equal the base plus the
// two paths FromMaxMind appends.
constexpr const char* kBase = "http://127.0.0.1:9/geoip";
const std::string kMd5URL = std::string(kBase) + "/GeoLite2-ASN-CSV.zip.md5";
const std::string kZipURL = std::string(kBase) + "/GeoLite2-ASN-CSV.zip";

constexpr std::string_view kHeader =
    "network,autonomous_system_number,autonomous_system_organization\n";
// Each member begins with its own header. With two members, the concatenated text therefore holds
// a header in its middle, which parsing skips.
const std::string kIPv4 = std::string(kHeader) +
                          "1.0.0.0/24,13335,CLOUDFLARENET\n"
                          "1.0.4.0/22,38803,\"Gtelecom, Pty Ltd\"\n";
const std::string kIPv6 = std::string(kHeader) +
                          "2001:200::/32,2500,WIDE Project\n"
                          "2c0f:ffd8::/32,33762,ECN\n";

// A download server faked in memory: URL to answer or transport error.
struct FakeServer {
  // Keyed by the full URL. A value is either an answer with a status and body, or a transport
  // error text handed back as the fetch's error.
  std::map<std::string, std::expected<FetchAnswer, std::string>> answers;
  // Every URL asked for, in order, including ones without an answer, so tests can check which
  // requests an import made.
  std::vector<std::string> fetched;

  // The returned function captures this, so the server must outlive every use of it. An unknown
  // URL gets a 404 answer, not a transport error.
  Fetch fetch() {
    return [this](const std::string& url) -> std::expected<FetchAnswer, std::string> {
      fetched.push_back(url);
      const auto it = answers.find(url);
      if (it == answers.end()) return FetchAnswer{404, "404 page not found"};
      return it->second;
    };
  }
  // Serves the archive and the given checksum text as two 200 answers, replacing earlier ones; the
  // one-argument form uses the archive's true digest.
  void serve(const std::string& archive, std::string checksum) {
    answers[kMd5URL] = FetchAnswer{200, std::move(checksum)};
    answers[kZipURL] = FetchAnswer{200, archive};
  }
  void serve(const std::string& archive) { serve(archive, md5(archive)); }
};

// Formats every record of the table as CIDR, number and organisation, in the order Each visits
// them, so tests can compare whole tables as lists.
std::vector<std::string> rows(const std::shared_ptr<const Table>& t) {
  std::vector<std::string> out;
  ASNDB(t).Each([&](const ASN& r) {
    out.push_back(fmt::format("{} {} {}", r.Cidr(), r.Number(), r.Organization()));
    return true;
  });
  return out;
}

const std::vector<std::string> kAllRows = {
    "1.0.0.0/24 13335 CLOUDFLARENET", "1.0.4.0/22 38803 Gtelecom, Pty Ltd",
    "2001:200::/32 2500 WIDE Project", "2c0f:ffd8::/32 33762 ECN"};

// The expected rows are the same for both archives although the IPv6 member comes first in the
// second one, so the table's order does not follow member order.
TEST(FromMaxMindTest, ImportsBothMembersWhateverTheirOrder) {
  const std::vector<std::vector<Member>> archives = {
      // As published: a dated folder, stored and deflated members, extras.
      {{"GeoLite2-ASN-CSV_20240102/", ""},
       {"GeoLite2-ASN-CSV_20240102/COPYRIGHT.txt", "Database and Contents Copyright (c)"},
       {"GeoLite2-ASN-CSV_20240102/GeoLite2-ASN-Blocks-IPv4.csv", kIPv4, false},
       {"GeoLite2-ASN-CSV_20240102/GeoLite2-ASN-Blocks-IPv6.csv", kIPv6, true}},
      {{"GeoLite2-ASN-Blocks-IPv6.csv", kIPv6, false},
       {"GeoLite2-ASN-Blocks-IPv4.csv", kIPv4, true}},
  };
  for (const auto& members : archives) {
    FakeServer server;
    const std::string archive = makeZip(members);
    server.serve(archive);
    const auto t = FromMaxMind(kBase, server.fetch());
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(rows(*t), kAllRows);
    EXPECT_EQ((*t)->Checksum(), md5(archive));
    // The checksum text is requested before the archive, and nothing else is fetched.
    EXPECT_EQ(server.fetched, (std::vector<std::string>{kMd5URL, kZipURL}));
  }
}

TEST(FromMaxMindTest, ChecksumText) {
  const std::string archive = makeZip({{"GeoLite2-ASN-Blocks-IPv4.csv", kIPv4}});
  const std::string digest = md5(archive);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A sound archive is not refused for white space around its checksum or
  // for upper-case hex digits.
  for (const std::string& text : {digest, digest + "\n", digest + "\r\n", " " + upper + "\t\n"}) {
    SCOPED_TRACE(text);
    FakeServer server;
    server.serve(archive, text);
    const auto t = FromMaxMind(kBase, server.fetch());
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ((*t)->Size(), 2u);
  }
  // Each refused text is echoed with surrounding white space trimmed, so wrong plus a newline
  // shows as wrong, while inner text such as " x" stays. The empty text fails on length.
  const std::string wrong = md5("something else");
  struct Bad {
    std::string text, shown;
  };
  for (const Bad& bad :
       {Bad{wrong, wrong}, Bad{wrong + "\n", wrong}, Bad{digest.substr(1), digest.substr(1)},
        Bad{digest + "0", digest + "0"}, Bad{digest + " x", digest + " x"}, Bad{"", ""}}) {
    SCOPED_TRACE(bad.text);
    FakeServer server;
    server.serve(archive, bad.text);
    testing::internal::CaptureStderr();
    const auto t = FromMaxMind(kBase, server.fetch());
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), fmt::format("checksum mismatch: {} != {}", bad.shown, digest));
    // The mismatch is also logged, to stderr, before the error is returned.
    EXPECT_TRUE(logged.ends_with("asndb checksum mismatch\n")) << logged;
  }
}

TEST(FromMaxMindTest, Statuses) {
  const std::string archive = makeZip({{"GeoLite2-ASN-Blocks-IPv4.csv", kIPv4}});
  {
    // The checksum answer's status is not looked at: its body is compared.
    FakeServer server;
    server.serve(archive);
    // A 404 body replaces the checksum text, so the import still fetches and digests the archive
    // and fails only at the comparison.
    server.answers[kMd5URL] = FetchAnswer{404, "404 page not found"};
    testing::internal::CaptureStderr();
    const auto t = FromMaxMind(kBase, server.fetch());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), "checksum mismatch: 404 page not found != " + md5(archive));
  }
  for (int status : {404, 500, 204, 302}) {
    // The archive's status is checked before the checksum.
    FakeServer server;
    server.serve(archive, "not even a checksum");
    server.answers[kZipURL] = FetchAnswer{status, archive};
    const auto t = FromMaxMind(kBase, server.fetch());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), fmt::format("{} status {}", kZipURL, status));
  }
  {
    FakeServer server;
    server.serve(archive);
    server.answers[kMd5URL] = std::unexpected(std::string("Couldn't connect to server"));
    EXPECT_EQ(FromMaxMind(kBase, server.fetch()).error(), "Couldn't connect to server");
    // A failed checksum fetch stops the import before the archive is requested.
    EXPECT_EQ(server.fetched.size(), 1u);
  }
  {
    FakeServer server;
    server.serve(archive);
    server.answers[kZipURL] = std::unexpected(std::string("Operation timed out"));
    EXPECT_EQ(FromMaxMind(kBase, server.fetch()).error(), "Operation timed out");
  }
}

TEST(FromMaxMindTest, MemberSelection) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    const char* error;  // nullptr: success
    std::size_t records;
  };
  // Header-only members give an empty table rather than the not enough data error, because their
  // concatenated text is not empty.
  const Case cases[] = {
      {"neither member",
       {{"README.txt", "hello"}, {"GeoLite2-ASN-Locations.csv", kIPv4}},
       "not enough data",
       0},
      {"names that only contain the member name",
       {{"GeoLite2-ASN-Blocks-IPv4.csv.bak", kIPv4}, {"GeoLite2-ASN-Blocks-IPv4.csv/x", kIPv4}},
       "not enough data",
       0},
      {"both members empty",
       {{"GeoLite2-ASN-Blocks-IPv4.csv", ""}, {"GeoLite2-ASN-Blocks-IPv6.csv", "", false}},
       "not enough data",
       0},
      {"header lines only",
       {{"GeoLite2-ASN-Blocks-IPv4.csv", std::string(kHeader)},
        {"GeoLite2-ASN-Blocks-IPv6.csv", std::string(kHeader)}},
       nullptr,
       0},
      {"a prefix before the name", {{"x/yGeoLite2-ASN-Blocks-IPv6.csv", kIPv6}}, nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    server.serve(makeZip(c.members));
    const auto t = FromMaxMind(kBase, server.fetch());
    if (c.error) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error(), c.error);
    } else {
      ASSERT_TRUE(t.has_value()) << t.error();
      EXPECT_EQ((*t)->Size(), c.records);
    }
  }
}

TEST(FromMaxMindTest, BadArchives) {
  {
    FakeServer server;
    server.serve("this is not a zip file");
    const auto t = FromMaxMind(kBase, server.fetch());
    ASSERT_FALSE(t.has_value());
    // The text after zip: is libzip's error string for a buffer that is not an archive.
    EXPECT_EQ(t.error(), "zip: Not a zip archive");
  }
  {
    // An empty body opens as an archive without members, like a ZIP file
    // that has only its end record.
    for (const std::string& archive :
         {std::string(), std::string("PK\x05\x06") + std::string(18, '\0')}) {
      FakeServer server;
      server.serve(archive);
      EXPECT_EQ(FromMaxMind(kBase, server.fetch()).error(), "not enough data");
    }
  }
  {
    // A damaged member fails the import instead of shortening the table.
    const std::string content = kIPv4 + "1.0.8.0/21,4134,CHINANET\n";
    // Stored, not deflated, so the record's text appears verbatim in the archive bytes and can be
    // altered in place; the stored CRC then no longer fits.
    std::string archive = makeZip({{"GeoLite2-ASN-Blocks-IPv4.csv", content, false}});
    const std::size_t at = archive.find("CHINANET");
    ASSERT_NE(at, std::string::npos);
    archive[at] = 'X';
    FakeServer server;
    server.serve(archive);
    const auto t = FromMaxMind(kBase, server.fetch());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), "zip: GeoLite2-ASN-Blocks-IPv4.csv: CRC error");
  }
}

// The limit is inclusive: the exact total of both members passes, and one byte less fails. A limit
// of 10 is below even the first member's size.
TEST(ReadMembersTest, Limit) {
  const std::string archive = makeZip(
      {{"GeoLite2-ASN-Blocks-IPv4.csv", kIPv4, false}, {"GeoLite2-ASN-Blocks-IPv6.csv", kIPv6}});
  const std::size_t total = kIPv4.size() + kIPv6.size();
  EXPECT_EQ(readMembers(archive, total).value(), kIPv4 + kIPv6);
  EXPECT_EQ(readMembers(archive, total - 1).error(),
            fmt::format("zip: members exceed {} bytes", total - 1));
  EXPECT_EQ(readMembers(archive, 10).error(), "zip: members exceed 10 bytes");
}

TEST(FromMaxMindTest, DataErrorsAreReturned) {
  struct Case {
    std::string ipv4;
    const char* error;
  };
  const Case cases[] = {
      {kIPv4 + "abc.def,1,x\n", "CIDR parse error for abc.def: invalid CIDR address: abc.def\n"},
      {kIPv4 + "1.0.8.0/21,,x\n",
       "ASN parse error for : strconv.ParseInt: parsing \"\": invalid syntax"},
      {kIPv4 + "1.0.8.0/21,4134,CHINANET,extra\n", "record on line 4: wrong number of fields"},
      {kIPv4 + "1.0.8.0/21,4134,\"CHINANET\n",
       "parse error on line 4, column 17: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeServer server;
    server.serve(makeZip(
        {{"GeoLite2-ASN-Blocks-IPv4.csv", c.ipv4}, {"GeoLite2-ASN-Blocks-IPv6.csv", kIPv6}}));
    const auto t = FromMaxMind(kBase, server.fetch());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.error);
  }
  {
    // Members are concatenated byte for byte: an IPv4 file without a final
    // line end runs into the IPv6 file's header.
    FakeServer server;
    // Without the final line end, CLOUDFLARENET and the next header share a line, giving a
    // five-field record where three were set.
    const std::string ipv4 = std::string(kHeader) + "1.0.0.0/24,13335,CLOUDFLARENET";
    server.serve(
        makeZip({{"GeoLite2-ASN-Blocks-IPv4.csv", ipv4}, {"GeoLite2-ASN-Blocks-IPv6.csv", kIPv6}}));
    EXPECT_EQ(FromMaxMind(kBase, server.fetch()).error(),
              "record on line 2: wrong number of fields");
  }
}

// New runs the import and wraps the table in an ASNDB. An archive answer of 503 makes it fail with
// the status error.
TEST(NewTest, CreatesOrFails) {
  FakeServer server;
  server.serve(
      makeZip({{"GeoLite2-ASN-Blocks-IPv4.csv", kIPv4}, {"GeoLite2-ASN-Blocks-IPv6.csv", kIPv6}}));
  const auto db = New(kBase, server.fetch());
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ((*db)->Size(), 4u);
  EXPECT_EQ((*db)->Lookup(*net::Address::Parse("1.0.0.1"))->Organization(), "CLOUDFLARENET");

  server.answers[kZipURL] = FetchAnswer{503, ""};
  const auto failed = New(kBase, server.fetch());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kZipURL + " status 503");
}

// first holds only IPv4 rows, so the IPv6 address finds no record until second is installed.
TEST(RefreshTest, ImportsOnlyWhenChecksumChanges) {
  const std::string first = makeZip({{"GeoLite2-ASN-Blocks-IPv4.csv", kIPv4}});
  const std::string second =
      makeZip({{"GeoLite2-ASN-Blocks-IPv4.csv", kIPv4}, {"GeoLite2-ASN-Blocks-IPv6.csv", kIPv6}});
  FakeServer server;
  server.serve(first);
  auto created = New(kBase, server.fetch());
  ASSERT_TRUE(created.has_value()) << created.error();
  // db refers into the created value, which stays alive for the whole test.
  ASNDB& db = **created;
  const auto address = *net::Address::Parse("2001:200::1");
  EXPECT_FALSE(db.Lookup(address));

  // Unchanged (also when written differently): only the checksum is fetched.
  for (const std::string& text : {md5(first), md5(first) + "\n"}) {
    server.fetched.clear();
    server.answers[kMd5URL] = FetchAnswer{200, text};
    const auto r = Refresh(db, kBase, server.fetch());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(server.fetched, std::vector<std::string>{kMd5URL});
  }

  // A failing refresh keeps the table, and lookups go on answering.
  const auto keepsTable = [&](const std::string& error) {
    const auto r = Refresh(db, kBase, server.fetch());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(db.Size(), 2u);
    EXPECT_EQ(db.Current()->Checksum(), md5(first));
    EXPECT_EQ(db.Lookup(*net::Address::Parse("1.0.0.9"))->Number(), 13335);
  };
  server.answers[kMd5URL] = FetchAnswer{404, "404 page not found"};
  keepsTable(kMd5URL + " status 404");
  server.answers[kMd5URL] = std::unexpected(std::string("Connection refused"));
  keepsTable("Connection refused");
  server.answers[kMd5URL] = FetchAnswer{200, md5(second)};
  server.answers[kZipURL] = FetchAnswer{200, first};  // stale mirror
  testing::internal::CaptureStderr();
  keepsTable(fmt::format("checksum mismatch: {} != {}", md5(second), md5(first)));
  testing::internal::GetCapturedStderr();
  server.serve(makeZip(
      {{"GeoLite2-ASN-Blocks-IPv4.csv", kIPv4 + "x,1,y\n1.0.8.0/21,4134,\"CHINA\"NET\"\n"}}));
  keepsTable("parse error on line 5, column 23: extraneous or missing \" in quoted-field");

  // A changed checksum brings the new table in.
  server.serve(second);
  const auto r = Refresh(db, kBase, server.fetch());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(db.Size(), 4u);
  EXPECT_EQ(db.Current()->Checksum(), md5(second));
  EXPECT_EQ(db.Lookup(address)->Organization(), "WIDE Project");
}

// Lookups on several threads while tables are replaced: every answer comes
// from one whole table (run under the thread sanitizer in CI).
TEST(RefreshTest, LookupsDuringReloads) {
  const auto tableWith = [](int asn) {
    TableBuilder b;
    for (int i = 0; i < 256; ++i) {
      EXPECT_TRUE(b.Add(fmt::format("1.0.{}.0/24", i), std::to_string(asn), "org"));
    }
    return b.Finish();
  };
  ASNDB db(tableWith(0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      // The uint8 cast wraps k into 0 to 255, and k + 7 lands in another /24, so each pair of
      // lookups spans different ranges.
      for (int k = 0; !stop.load() && k < 2000000; ++k) {
        const auto snapshot = db.Current();
        const auto a =
            db.Lookup(snapshot, net::Address::FromIPv4(1, 0, static_cast<std::uint8_t>(k), 1));
        const auto b =
            db.Lookup(snapshot, net::Address::FromIPv4(1, 0, static_cast<std::uint8_t>(k + 7), 1));
        if (!a || !b || a->Number() != b->Number()) ++bad;
      }
    });
  }
  // 200 installs race the readers; afterwards the last table, ASN 200, answers.
  for (int i = 1; i <= 200; ++i) db.Install(tableWith(i));
  // Readers stop when told or after two million rounds, whichever comes first.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(db.Lookup(net::Address::FromIPv4(1, 0, 0, 1))->Number(), 200);
}

}  // namespace
}  // namespace captcha::asndb
