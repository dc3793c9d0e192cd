// ASN filtering end to end: the real binary, a loopback mirror serving a
// GeoLite2-shaped archive built by the test.
#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "e2e/harness.h"
#include "e2e/stub_server.h"

namespace captcha::e2e {
namespace {

using namespace std::chrono_literals;

// EVP_Digest sets n to the digest length (16 for MD5), and each byte becomes two lowercase hex
// digits; the mirror serves this as the archive's checksum.
std::string md5Hex(const std::string& data) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Recomputes the checksum cookie's hash so a test can tell which client address the service chose.
std::string sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// A zip archive with the two CSV members inside a dated folder, made with
// the zip tool.
std::string makeArchive(const std::string& v4_lines, const std::string& v6_lines = "") {
  TempDir dir;
  const std::string header = "network,autonomous_system_number,autonomous_system_organization\n";
  dir.write("GeoLite2-ASN-CSV_20261215/GeoLite2-ASN-Blocks-IPv4.csv", header + v4_lines);
  dir.write("GeoLite2-ASN-CSV_20261215/GeoLite2-ASN-Blocks-IPv6.csv", header + v6_lines);
  // Zipping from inside the temp dir keeps member paths relative, under the dated folder. The zip
  // tool must be on PATH, or the EXPECT fails and the archive comes back empty.
  const std::string cmd = "cd '" + dir.path().string() + "' && zip -q -r a.zip GeoLite2-ASN-CSV_20261215";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir.path() / "a.zip", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mirror: serves whatever archive and checksum text it holds now.
class Mirror {
 public:
  Mirror()
      : server_([this](const StubRequest& req) {
          // The handler runs on the stub server's thread while set() runs on the test thread, so
          // both take the mutex.
          std::lock_guard lock(mutex_);
          if (req.target == "/GeoLite2-ASN-CSV.zip.md5") return StubAnswer::text(200, "text/plain", md5_);
          if (req.target == "/GeoLite2-ASN-CSV.zip") {
            // Only the archive honours a failing status; the checksum file is always served, so a
            // case can pass the checksum step and fail the download.
            if (archive_status_ != 200) return StubAnswer::text(archive_status_, "text/plain", "no");
            return StubAnswer::text(200, "application/zip", archive_);
          }
          return StubAnswer::text(404, "text/plain", "");
        }) {}
  void set(std::string archive, int status = 200, std::string md5 = "") {
    std::lock_guard lock(mutex_);
    // By default the checksum is the archive's own MD5 plus a newline. A non-empty md5 replaces
    // it, which forces a mismatch.
    md5_ = md5.empty() ? md5Hex(archive) + "\n" : md5;
    archive_ = std::move(archive);
    archive_status_ = status;
  }
  std::string url() const { return server_.url(); }
  // Counts every request, including checksum fetches.
  std::size_t requests() { return server_.requests().size(); }

 private:
  std::mutex mutex_;
  std::string archive_, md5_;
  int archive_status_ = 200;
  // Declared last, so it is built after the mutex and strings its handler reads and destroyed
  // before them, which stops the handler first.
  StubServer server_;
};

const std::string kTable =
    "198.51.100.0/24,64500,\"Example CDN, Inc.\"\n203.0.113.0/24,64501,Example Access\n";

// The address list in X-Forwarded-For is where the service picks the client address from; the
// verify stub always reports success.
Response solve(int port, const std::string& forwarded) {
  return request(port, "POST", "/ok",
                 {"Content-Type: application/x-www-form-urlencoded", "X-Forwarded-For: " + forwarded},
                 "g-captcha-response=t&referer=https://shop.example.com/");
}

// The client address the checksum cookie was made for, found by trying.
std::string cookieAddress(const Response& r, const std::vector<std::string>& candidates) {
  std::smatch m;
  const std::string cookie = r.header("Set-Cookie");
  // The cookie holds NUMBER.HEX, where HEX is sha256("pepper|ADDRESS|NUMBER") and "pepper" matches
  // -checksum-secret. The result is "" with no cookie and "?" when no candidate matches.
  if (!std::regex_search(cookie, m, std::regex("qvn=([0-9]+)\\.([0-9a-f]{64})"))) return "";
  for (const auto& c : candidates) {
    if (sha256Hex("pepper|" + c + "|" + m[1].str()) == m[2].str()) return c;
  }
  return "?";
}

TEST(Asn, HeaderAddressesOfIgnoredSystemsArePassedOver) {
  Mirror mirror;
  mirror.set(makeArchive(kTable, "2001:db8::/32,64502,Doc\n"));
  StubServer verify([](const StubRequest&) { return StubAnswer::json(200, R"({"success":true})"); });
  Service service({"-ignore-asns", "64500,-1", "-ip-header", "X-Forwarded-For", "-trace",
                   "-checksum-secret", "pepper"},
                  {"ASN_DOWNLOAD_URL=" + mirror.url(), "RECAPTCHA_VERIFY_URL=" + verify.url("/v")});
  ASSERT_NE(service.port(), 0);
  const std::vector<std::string> all = {"198.51.100.7", "203.0.113.9", "10.0.0.7", "127.0.0.1"};
  EXPECT_EQ(cookieAddress(solve(service.port(), "198.51.100.7, 203.0.113.9"), all), "203.0.113.9");
  // -1 in the set: private candidates are passed over too.
  EXPECT_EQ(cookieAddress(solve(service.port(), "10.0.0.7, 203.0.113.9"), all), "203.0.113.9");
  // Every candidate passed over: the peer's own address.
  EXPECT_EQ(cookieAddress(solve(service.port(), "198.51.100.7"), all), "127.0.0.1");
  EXPECT_TRUE(service.process().waitForErr(
      "ignoring IP 198.51.100.7 because it belongs to ASN 64500 (Example CDN, Inc.)"))
      << service.process().err();
  // One import at start-up, not one per request.
  EXPECT_EQ(mirror.requests(), 2u);
}

TEST(Asn, AFailedFirstImportEndsTheStart) {
  struct Case {
    std::string name;
    std::string archive;
    int status;
    std::string md5;
    std::string message;
  } cases[] = {
      {"archive 404", makeArchive(kTable), 404, "", "/GeoLite2-ASN-CSV.zip status 404"},
      {"wrong checksum", makeArchive(kTable), 200, "0123456789abcdef0123456789abcdef",
       "checksum mismatch: 0123456789abcdef0123456789abcdef != "},
      {"truncated archive", makeArchive(kTable).substr(0, 100), 200, "", "failed to load ASN DB: "},
      {"no members", makeArchive("").substr(0, 0), 200, "", "failed to load ASN DB: "},
      {"bad line", makeArchive("abc.def,1,x\n"), 200, "", "CIDR parse error for abc.def"},
  };
  // Each case gets a fresh mirror and a run that must end with exit status 1 and the expected text
  // on stderr.
  for (const auto& c : cases) {
    Mirror mirror;
    mirror.set(c.archive, c.status, c.md5);
    Outcome o = runCaptcha({"-ignore-asns", "64500", "-port", ""}, {"ASN_DOWNLOAD_URL=" + mirror.url()});
    EXPECT_EQ(o.status, 1) << c.name << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << "\n" << o.err;
  }
  // No valid ASN: nothing is downloaded and the service starts.
  Mirror unused;
  Service service({"-ignore-asns", "abc, 12"}, {"ASN_DOWNLOAD_URL=" + unused.url()});
  EXPECT_NE(service.port(), 0);
  // The quoted ' 12' keeps its leading space, so neither entry parses and no download is
  // attempted.
  EXPECT_TRUE(service.process().waitForErr("invalid ASN ' 12': "));
  EXPECT_EQ(unused.requests(), 0u);
}

TEST(Asn, TheTableIsRefreshedWhenTheChecksumChanges) {
  Mirror mirror;
  mirror.set(makeArchive(kTable));
  StubServer verify([](const StubRequest&) { return StubAnswer::json(200, R"({"success":true})"); });
  Service service({"-ignore-asns", "64500", "-ip-header", "X-Forwarded-For", "-checksum-secret", "pepper"},
                  {"ASN_DOWNLOAD_URL=" + mirror.url(), "RECAPTCHA_VERIFY_URL=" + verify.url("/v"),
                   "ASN_REFRESH_INTERVAL=200ms"});
  const std::vector<std::string> all = {"198.51.100.7", "203.0.113.9", "127.0.0.1"};
  EXPECT_EQ(cookieAddress(solve(service.port(), "203.0.113.9"), all), "203.0.113.9");

  // 203.0.113.0/24 moves to the ignored system.
  mirror.set(makeArchive("198.51.100.0/24,64500,CDN\n203.0.113.0/24,64500,CDN\n"));
  ASSERT_TRUE(service.process().waitForErr("ASN database refreshed: 2 networks", 10s))
      << service.process().err();
  EXPECT_EQ(cookieAddress(solve(service.port(), "203.0.113.9"), all), "127.0.0.1");

  // A broken refresh keeps the table and the service keeps answering.
  mirror.set("not a zip archive");
  ASSERT_TRUE(service.process().waitForErr("ASN database refresh failed, keeping the current table: ", 10s));
  // The failed refresh left the second table in place, so the address is still ignored.
  EXPECT_EQ(cookieAddress(solve(service.port(), "203.0.113.9"), all), "127.0.0.1");
  EXPECT_TRUE(service.process().running());
}

}  // namespace
}  // namespace captcha::e2e
