// Hostile and broken input against the real binary: every case gets a clear
// answer or log line, the service keeps serving, nothing leaks and no
// secret shows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/harness.h"
#include "e2e/stub_server.h"

namespace captcha::e2e {
namespace {

using namespace std::chrono_literals;

// Finds the line that starts with "key:" in /proc/<pid>/status and parses the number after the
// colon; std::stol skips the padding and stops at the unit, so "VmRSS:   51234 kB" gives 51234.
// The result is -1 when no line matches.
long statusField(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Counts the entries of /proc/<pid>/fd, which is the number of descriptors open in that process at
// this moment.
long openFiles(int pid) {
  long n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes `fd` within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 50 ms slices lets the deadline be checked often. Any data that arrives, such as
    // an error response, is read and dropped; only recv returning 0 or ECONNRESET counts as a
    // close.
    if (::poll(&p, 1, 50) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
  }
  return false;
}

// These are the values passed on the command line below, and TearDownTestSuite searches the
// service's whole output for each of them.
const std::vector<std::string> kSecrets = {"rc-secret-Zq81", "chk-secret-Wm42",
                                           "S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2U="};

class Hostile : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so every test shares this stub and this service, and the
  // connections and memory of one test carry over into the next.
  static void SetUpTestSuite() {
    // Room for thousands of connections in this process and the service.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    // The soft limit is raised to 16384, or to the hard limit if that is lower, because one test
    // holds 2000 sockets open here. The service is started after this and inherits the limit
    // across fork and exec.
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 16384);
    ::setrlimit(RLIMIT_NOFILE, &r);
    // The answer depends on the response token in the form body: "garbage" gets 10 MiB (10 << 20
    // bytes) of plain text, "reset" gets the connection closed without a reply, and anything else
    // gets a success JSON.
    stub_ = new StubServer([](const StubRequest& req) {
      if (req.body.find("response=garbage") != std::string::npos) {
        return StubAnswer::text(200, "text/plain", std::string(10 << 20, 'g'));
      }
      if (req.body.find("response=reset") != std::string::npos) return StubAnswer{StubAnswer::kClose, ""};
      return StubAnswer::json(200, R"({"success":true})");
    });
    // HTTP_READ_TIMEOUT=1s sets the deadline the slow-client test measures. -ip-header lets
    // requests choose their client address through X-Forwarded-For.
    service_ = new Service({"-base-dir", sourceDir() + "/site", "-trace", "-recaptcha-secret", kSecrets[0],
                            "-checksum-secret", kSecrets[1], "-cookie-key", kSecrets[2],
                            "-ip-header", "X-Forwarded-For"},
                           {"RECAPTCHA_VERIFY_URL=" + stub_->url("/v"), "HTTP_READ_TIMEOUT=1s"});
  }
  static void TearDownTestSuite() {
    // The output is collected before the service is deleted, while its captured output can still
    // be read.
    const std::string out = service_->process().out() + service_->process().err();
    for (const auto& s : kSecrets) EXPECT_EQ(out.find(s), std::string::npos) << "secret in output: " << s;
    delete service_;
    delete stub_;
  }
  static int port() { return service_->port(); }
  // After each hostile case, one static asset must still answer 200. The EXPECT records a failure
  // in the calling test as well as returning the result.
  static bool stillServing() {
    const int status = request(port(), "GET", "/assets/logos/quorvane.png").status;
    EXPECT_EQ(status, 200);
    return status == 200;
  }
  static StubServer* stub_;
  static Service* service_;
};
StubServer* Hostile::stub_;
Service* Hostile::service_;

TEST_F(Hostile, SlowClientsAreCutOffByTheReadDeadline) {
  int fd = connectTo(port());
  ASSERT_GE(fd, 0);
  // One byte every 200 ms never completes a request within the deadline.
  const std::string head = "GET /assets/logos/quorvane.png HTTP/1.1\r\nHost: x\r\n";
  // Set when a send fails because the peer is gone, or when the peer closes between two bytes.
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  for (char c : head) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || closedWithin(fd, 200ms)) {
      closed = true;
      break;
    }
  }
  // The head is 50 bytes, so at 200 ms per byte sending it would take about 10 s. Staying under 4
  // s shows that the 1 s read deadline cut the connection off.
  EXPECT_TRUE(closed || closedWithin(fd, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ::close(fd);
  // An idle keep-alive connection ends the same way.
  fd = connectTo(port());
  // A connection that never sends a byte must also be closed, here within 3 s.
  EXPECT_TRUE(closedWithin(fd, 3s));
  ::close(fd);
  EXPECT_TRUE(stillServing());
}

TEST_F(Hostile, ThousandsOfIdleConnectionsCostLittle) {
  const int pid = service_->process().pid();
  const long fds_before = openFiles(pid);
  std::vector<int> conns;
  for (int i = 0; i < 2000; ++i) {
    const int fd = connectTo(port());
    if (fd < 0) break;
    conns.push_back(fd);
  }
  // The loop stops at the first failed connect, so this checks that every one of the 2000
  // succeeded.
  EXPECT_EQ(conns.size(), 2000u);
  EXPECT_TRUE(stillServing());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // VmRSS is in kB, so the bound is 200 MiB. Sanitizer builds are excluded because their memory
  // figures are inflated.
  EXPECT_LT(statusField(pid, "VmRSS"), 200 * 1024) << "kB with 2000 idle connections";
#endif
  // The thread count must stay small no matter how many connections are idle.
  EXPECT_LE(statusField(pid, "Threads"), 16);
  for (int fd : conns) ::close(fd);
  // Every descriptor is given back.
  const auto until = std::chrono::steady_clock::now() + 5s;
  // (A few may come and go on their own: the verification client's cached
  // connection, a timer.)
  while (openFiles(pid) > fds_before + 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(openFiles(pid), fds_before + 4);
}

TEST_F(Hostile, MalformedHeadsAndInjectionAttempts) {
  // The first raw request is built with an explicit length so the NUL byte inside the X-A value
  // stays in the string.
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 35), 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked, x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // Each case uses its own connection and reads until the peer closes; a reply that cannot be
    // parsed fails the case.
    auto r = parseResponse(exchangeRaw(port(), c.raw));
    ASSERT_TRUE(r.has_value()) << c.raw.substr(0, 50);
    EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 50);
  }
  // Encoded line breaks stay encoded in a redirect: no header is injected.
  Response r = request(port(), "GET", "/assets/logos?x=%0d%0aSet-Cookie:%20evil=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Set-Cookie"), "");
  // The trailing-slash redirect uses a relative Location and keeps %0d%0a encoded, so no CR LF
  // reaches the header block.
  EXPECT_EQ(r.header("Location"), "logos/?x=%0d%0aSet-Cookie:%20evil=1");
  EXPECT_TRUE(stillServing());
}

TEST_F(Hostile, HugeValuesAndBrokenVerificationAnswers) {
  // A 100 KiB host label, used both in the page's r parameter and in the referer of the first POST
  // case.
  const std::string big(100 * 1024, 'a');
  Response page = request(port(), "GET", "/?r=https://" + big + ".example/");
  EXPECT_EQ(page.status, 200);
  struct Case {
    std::string answer, referer, body;
  } cases[] = {
      {"ok", "https://" + big + ".example/", R"("status":"ok")"},
      {"garbage", "https://a.example/", R"({"message":"recaptcha api error","status":"error"})"},
      {"reset", "https://a.example/", R"({"message":"recaptcha api error","status":"error"})"},
  };
  for (const auto& c : cases) {
    Response r = request(port(), "POST", "/ok", {"Content-Type: application/x-www-form-urlencoded"},
                         "g-captcha-response=" + c.answer + "&referer=" + c.referer);
    EXPECT_EQ(r.status, 200) << c.answer;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.answer << ": " << r.body;
  }
  // Refusing the 10 MiB answer from the stub leaves a log line containing this text.
  EXPECT_TRUE(service_->process().waitForErr("answer larger than"));
  EXPECT_TRUE(stillServing());
}

TEST_F(Hostile, MemorySettlesUnderRepeatedWork) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers hold freed memory back on purpose (quarantine, shadow);
  // LeakSanitizer checks for leaks in that build instead.
  GTEST_SKIP() << "memory figures are meaningless under a sanitizer";
#endif
  const int pid = service_->process().pid();
  // One round is 300 iterations of 3 requests, 900 in all. The first round warms caches, then two
  // more rounds (1800 requests) may grow RSS by less than 8 MiB (8 * 1024 kB).
  const auto round = [&] {
    for (int i = 0; i < 300; ++i) {
      request(port(), "GET", "/?r=https://shop.example.com/" + std::to_string(i), {"Accept-Language: de"});
      request(port(), "POST", "/ok", {"Content-Type: application/x-www-form-urlencoded", "X-Forwarded-For: 203.0.113.9"},
              "g-captcha-response=ok&referer=https://shop.example.com/");
      request(port(), "GET", "/nothing/" + std::to_string(i));
    }
  };
  round();
  const long warm = statusField(pid, "VmRSS");
  round();
  round();
  const long after = statusField(pid, "VmRSS");
  EXPECT_LT(after - warm, 8 * 1024) << "kB grown over 1800 more requests (" << warm << " -> " << after << ")";
}

}  // namespace
}  // namespace captcha::e2e
