// Event publishing against real nats-server processes on loopback ports.
#include "events/nats_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/events.h"
#include "events/nats_test_util.h"

namespace captcha::events {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using testing::StderrCapture;
using testing::Subscriber;
using testing::TempDir;
using testing::waitFor;
using Lines = std::vector<std::string>;

config::Options optionsFor(const std::string& url) {
  config::Options o;
  o.nats_url = url;
  return o;
}

CaptchaLog event(const std::string& url) { return {"203.0.113.9", 0, 1700000000, "index", url}; }

std::string payloadFor(const std::string& url) {
  return R"({"ip":"203.0.113.9","expires":0,"created":1700000000,"status":"index","url":")" + url +
         "\"}";
}

NatsEvents& nats(std::expected<std::unique_ptr<EventSink>, std::string>& sink) {
  auto* n = dynamic_cast<NatsEvents*>(sink->get());
  if (n == nullptr) throw std::runtime_error("not a NATS sink");
  return *n;
}

// A plain server with a subscriber on "captcha", and events published to it
// with standard error captured (members are made in this order).
class NatsEventsPlain : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sink.has_value()) << sink.error(); }

  TempDir dir;
  NatsServer server{dir, "plain"};
  bool started = (server.Start(), true);
  Subscriber sub{server.url(), "captcha"};
  StderrCapture err;
  std::expected<std::unique_ptr<EventSink>, std::string> sink = startNATS(optionsFor(server.url()));
};

TEST_F(NatsEventsPlain, PublishesTheExactBytesOfEachEvent) {
  struct Case {
    CaptchaLog record;
    std::string want;
  };
  const Case cases[] = {
      {{"198.51.100.23", 1573052400, 1573051200, "solved", "/shop/cart?item=12&step=2"},
       R"({"ip":"198.51.100.23","expires":1573052400,"created":1573051200,"status":"solved",)"
       R"("url":"/shop/cart?item=12\u0026step=2"})"},
      {{"198.51.100.23", 0, 1573051200, "index", "/shop/cart?item=12&step=2"},
       R"({"ip":"198.51.100.23","expires":0,"created":1573051200,"status":"index",)"
       R"("url":"/shop/cart?item=12\u0026step=2"})"},
      // A page view without r.
      {{"2001:db8::1", 0, 1573051201, "index", ""},
       R"({"ip":"2001:db8::1","expires":0,"created":1573051201,"status":"index","url":""})"},
      // Hostile text: &, <, >, a double quote, a backslash, byte 0xFF, U+2028, control bytes.
      {{"<nil>", 0, 1573051202, "index",
        "/a?x=1&y=<b>\"c\"\\d\xff\xe2\x80\xa8\x01\x1f\t\n/\xc3\xa9"},
       R"({"ip":"\u003cnil\u003e","expires":0,"created":1573051202,"status":"index",)"
       R"("url":"/a?x=1\u0026y=\u003cb\u003e\"c\"\\d\ufffd\u2028\u0001\u001f\t\n/)"
       "\xc3\xa9\"}"},
  };
  for (const Case& c : cases) EXPECT_TRUE((*sink)->logCaptchaCall(c.record).has_value());
  for (const Case& c : cases) EXPECT_EQ(sub.next(), c.want);
  EXPECT_EQ(sub.next(300ms), std::nullopt);
  EXPECT_EQ(err.lines(), Lines{"connecting to NATS at " + server.url()});
}

TEST(NatsEvents, WithoutURLNothingConnectsLogsOrPublishes) {
  StderrCapture err;
  auto sink = startNATS(config::Options{});
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(dynamic_cast<NatsEvents*>(sink->get()), nullptr);
  EXPECT_TRUE((*sink)->logCaptchaCall(event("/x")).has_value());
  EXPECT_EQ(err.text(), "");
}

TEST(NatsEvents, FirstConnectFailureGivesTheFatalText) {
  TempDir dir;
  NatsServer plain(dir, "plain");
  plain.Start();
  dir.write("not-a-cert.pem", "this is not a certificate\n");
  dir.write("broken.pem",
            "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  testing::makeCertificates(dir);
  const std::string nobody = "nats://127.0.0.1:" + std::to_string(testing::freePort());
  const std::string tls_url = "tls://127.0.0.1:" + std::to_string(plain.port());

  struct Case {
    const char* name;
    std::string url;
    std::string ca;
    std::string error;
  };
  const Case cases[] = {
      {"nothing listening", nobody, "", "nats: no servers available for connection"},
      {"several URLs, none listening", nobody + " , " + nobody, "",
       "nats: no servers available for connection"},
      {"missing CA file", plain.url(), dir.file("missing.pem"),
       "nats: error loading or parsing rootCA file: open " + dir.file("missing.pem") +
           ": no such file or directory"},
      {"CA path is a directory", plain.url(), dir.path(),
       "nats: error loading or parsing rootCA file: read " + dir.path() + ": is a directory"},
      {"CA file without a certificate", plain.url(), dir.file("not-a-cert.pem"),
       "nats: failed to parse root certificate from \"" + dir.file("not-a-cert.pem") + "\""},
      {"CA file with a broken certificate", plain.url(), dir.file("broken.pem"),
       "nats: failed to parse root certificate from \"" + dir.file("broken.pem") + "\""},
      {"CA set, server without TLS", plain.url(), dir.file("ca.pem"),
       "nats: secure connection not available"},
      {"tls URL, server without TLS", tls_url, "", "nats: secure connection not available"},
  };
  for (const Case& c : cases) {
    StderrCapture err;
    config::Options o = optionsFor(c.url);
    o.nats_ca = c.ca;
    auto sink = startNATS(o);
    ASSERT_FALSE(sink.has_value()) << c.name;
    EXPECT_EQ(sink.error(), "failed to connect to NATS at " + c.url + ": " + c.error + "\n")
        << c.name;
    EXPECT_EQ(err.lines(), Lines{"connecting to NATS at " + c.url}) << c.name;
  }
}

TEST(NatsEvents, UserAndPasswordAreSentOnlyWhenBothAreSet) {
  TempDir dir;
  NatsServer server(dir, "auth", R"(authorization { user: alice, password: "s3cret-pw" })");
  server.Start();
  const std::string creds_url = "nats://alice:s3cret-pw@127.0.0.1:" + std::to_string(server.port());
  Subscriber sub(creds_url, "captcha");

  struct Case {
    const char* name;
    std::string url, user, password;
    bool connects;
  };
  const Case cases[] = {
      {"both set", server.url(), "alice", "s3cret-pw", true},
      {"user only", server.url(), "alice", "", false},
      {"password only", server.url(), "", "s3cret-pw", false},
      {"wrong password", server.url(), "alice", "wrong", false},
      {"URL user information wins", creds_url, "alice", "wrong", true},
  };
  for (const Case& c : cases) {
    StderrCapture err;
    config::Options o = optionsFor(c.url);
    o.nats_user = c.user;
    o.nats_password = c.password;
    auto sink = startNATS(o);
    if (!c.connects) {
      ASSERT_FALSE(sink.has_value()) << c.name;
      EXPECT_EQ(sink.error(), "failed to connect to NATS at " + server.url() +
                                  ": nats: Authorization Violation\n")
          << c.name;
      continue;
    }
    ASSERT_TRUE(sink.has_value()) << c.name << ": " << sink.error();
    EXPECT_TRUE((*sink)->logCaptchaCall(event(std::string("/") + c.name)).has_value());
    EXPECT_EQ(sub.next(), payloadFor(std::string("/") + c.name)) << c.name;
    EXPECT_EQ(err.lines(), Lines{"connecting to NATS at " + server.url()}) << c.name;
  }
}

TEST(NatsEvents, TLSWithTheConfiguredCAReadAtEveryConnect) {
  TempDir dir;
  testing::makeCertificates(dir);
  NatsServer server(dir, "tls",
                    "tls { cert_file: \"" + dir.file("server.pem") + "\", key_file: \"" +
                        dir.file("server.key") + "\" }");
  server.Start();
  Subscriber sub(server.url(), "captcha", testing::readFile(dir.file("ca.pem")));

  {
    // A CA that did not sign the server's certificate: the peer is refused.
    config::Options o = optionsFor(server.url());
    o.nats_ca = dir.file("other-ca.pem");
    StderrCapture err;
    auto sink = startNATS(o);
    ASSERT_FALSE(sink.has_value());
    EXPECT_TRUE(
        sink.error().starts_with("failed to connect to NATS at " + server.url() + ": nats: "))
        << sink.error();
    EXPECT_NE(sink.error().find("certificate"), std::string::npos) << sink.error();
  }

  StderrCapture err;
  config::Options o = optionsFor(server.url());
  o.nats_ca = dir.file("ca.pem");
  auto sink = startNATS(o);
  ASSERT_TRUE(sink.has_value()) << sink.error();
  EXPECT_TRUE((*sink)->logCaptchaCall(event("/over-tls")).has_value());
  EXPECT_EQ(sub.next(), payloadFor("/over-tls"));

  // The CA file is read anew by every connect attempt: while it is away,
  // reconnects fail; once it is back, the next one succeeds.
  std::filesystem::rename(dir.file("ca.pem"), dir.file("ca.pem.away"));
  nats(sink).closeCurrentConnection();
  EXPECT_TRUE((*sink)->logCaptchaCall(event("/lost")).has_value());
  const std::string reconnecting = "Reconnecting to NATS at " + server.url();
  ASSERT_TRUE(waitFor([&] { return err.count(reconnecting) >= 2; }, 10s)) << err.text();
  EXPECT_FALSE(nats(sink).available());
  std::filesystem::rename(dir.file("ca.pem.away"), dir.file("ca.pem"));
  ASSERT_TRUE(waitFor([&] { return nats(sink).available(); }, 10s));
  EXPECT_TRUE((*sink)->logCaptchaCall(event("/back")).has_value());
  EXPECT_EQ(sub.next(), payloadFor("/back"));
}

TEST(NatsEvents, PeriodicCloseCostsOneEventAndOneReconnectPerPeriod) {
  TempDir dir;
  NatsServer server(dir, "plain");
  server.Start();
  Subscriber sub(server.url(), "captcha");
  StderrCapture err;
  config::Options o = optionsFor(server.url());
  o.nats_reconnect_after = 300ms;
  auto sink = startNATS(o);
  ASSERT_TRUE(sink.has_value()) << sink.error();

  // Without traffic the closed connection goes unnoticed: nothing is logged.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(err.lines(), Lines{"connecting to NATS at " + server.url()});

  // Requests one at a time for about four more periods.
  int sent = 0, refused = 0;
  std::set<std::string> accepted;
  auto until = std::chrono::steady_clock::now() + 1300ms;
  while (std::chrono::steady_clock::now() < until) {
    std::string url = "/n/" + std::to_string(sent++);
    if ((*sink)->logCaptchaCall(event(url))) {
      accepted.insert(payloadFor(url));
    } else {
      ++refused;
    }
    std::this_thread::sleep_for(40ms);
  }
  const std::vector<std::string> received = sub.drain(500ms);

  const int closes = err.count("nats publish error: nats: connection closed");
  EXPECT_GE(closes, 3) << err.text();
  EXPECT_EQ(err.count("Reconnecting to NATS at " + server.url()), closes) << err.text();
  EXPECT_EQ(err.count("nats error: nats: connection closed"), 1) << err.text();
  EXPECT_EQ(static_cast<int>(err.lines().size()), 1 + 2 * closes + 1) << err.text();
  // Every event is delivered except the first one after each close (and any
  // refused while a reconnect ran).
  EXPECT_EQ(static_cast<int>(received.size()), sent - refused - closes);
  for (const std::string& r : received) EXPECT_TRUE(accepted.count(r)) << r;
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), received.size());
}

TEST(NatsEvents, ConcurrentPublishersAcrossPeriodicClosesReconnectOncePerClose) {
  TempDir dir;
  NatsServer server(dir, "plain");
  server.Start();
  Subscriber sub(server.url(), "captcha");
  StderrCapture err;
  config::Options o = optionsFor(server.url());
  o.nats_reconnect_after = 200ms;
  const auto started = std::chrono::steady_clock::now();
  auto sink = startNATS(o);
  ASSERT_TRUE(sink.has_value()) << sink.error();

  // Several request threads see each closed connection at once; only one
  // reconnect may follow each close, or reconnects would close each other's
  // fresh connections.
  constexpr int kThreads = 6;
  constexpr auto kRun = 1500ms;
  std::atomic<int> sent{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto until = std::chrono::steady_clock::now() + kRun;
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        ++sent;
        if (!(*sink)->logCaptchaCall(event("/t" + std::to_string(t) + "/" + std::to_string(i))))
          ++refused;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  const int ticks = (std::chrono::steady_clock::now() - started) / 200ms;
  const std::vector<std::string> received = sub.drain(500ms);

  const int reconnects = err.count("Reconnecting to NATS at " + server.url());
  EXPECT_GE(reconnects, 3) << err.text();
  EXPECT_LE(reconnects, ticks) << err.text();
  EXPECT_EQ(err.count("nats error: nats: connection closed"), 1) << err.text();
  // Every event accepted without a publish error arrives.
  const int failed = err.count("nats publish error: nats: connection closed");
  EXPECT_EQ(static_cast<int>(received.size()), sent - refused - failed);
  EXPECT_TRUE(waitFor([&] { return nats(sink).available(); }, 5s));
}

TEST(NatsEvents, ReconnectsOnceTheStoppedServerIsBack) {
  TempDir dir;
  NatsServer server(dir, "plain");
  server.Start();
  StderrCapture err;
  auto sink = startNATS(optionsFor(server.url()));
  ASSERT_TRUE(sink.has_value()) << sink.error();

  server.Stop();
  nats(sink).closeCurrentConnection();
  EXPECT_TRUE((*sink)->logCaptchaCall(event("/lost")).has_value());
  const std::string reconnecting = "Reconnecting to NATS at " + server.url();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return err.count(reconnecting) >= 3; }, 10s)) << err.text();
  // About once a second, not in a tight loop.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  // After a failed attempt there is no connection: events are skipped quietly.
  EXPECT_TRUE((*sink)->logCaptchaCall(event("/skipped")).has_value());
  EXPECT_FALSE(nats(sink).available());

  server.Start();
  ASSERT_TRUE(waitFor([&] { return nats(sink).available(); }, 10s));
  EXPECT_EQ(nats(sink).unavailableCount(), 0);
  Subscriber sub(server.url(), "captcha");
  EXPECT_TRUE((*sink)->logCaptchaCall(event("/again")).has_value());
  EXPECT_EQ(sub.next(), payloadFor("/again"));

  // Failed attempts themselves are not logged.
  for (const std::string& line : err.lines()) {
    EXPECT_TRUE(line == "connecting to NATS at " + server.url() || line == reconnecting ||
                line == "nats publish error: nats: connection closed" ||
                line == "nats error: nats: connection closed")
        << line;
  }
}

TEST(NatsEvents, RefusesWhileUnavailableAndLogsEveryHundredthWithoutUserInformation) {
  TempDir dir;
  NatsServer server(dir, "auth", R"(authorization { user: alice, password: "s3cret-pw" })");
  server.Start();
  const std::string shown = server.url();
  const std::string url = "nats://alice:s3cret-pw@127.0.0.1:" + std::to_string(server.port());
  Subscriber sub(url, "captcha");
  StderrCapture err;
  auto sink = startNATS(optionsFor(url));
  ASSERT_TRUE(sink.has_value()) << sink.error();

  // A frozen server takes the watchdog's connect attempt and never answers
  // it, so the attempt lasts the client's 2 s connect timeout.
  server.Pause();
  nats(sink).closeCurrentConnection();
  EXPECT_TRUE((*sink)->logCaptchaCall(event("/lost")).has_value());
  const std::string refusal = "nats at '" + shown + "' is not available";
  int refused = 0;
  for (int i = 0; i < 250; ++i) {
    auto r = (*sink)->logCaptchaCall(event("/refused"));
    if (!r && r.error() == refusal) ++refused;
  }
  EXPECT_EQ(refused, 250);
  EXPECT_EQ(nats(sink).unavailableCount(), 250);
  EXPECT_EQ(err.count(refusal), 2) << err.text();

  server.Resume();
  ASSERT_TRUE(waitFor([&] { return nats(sink).available(); }, 10s)) << err.text();
  EXPECT_EQ(nats(sink).unavailableCount(), 0);
  EXPECT_TRUE((*sink)->logCaptchaCall(event("/after")).has_value());
  EXPECT_EQ(sub.next(), payloadFor("/after"));

  EXPECT_GE(err.count("Reconnecting to NATS at " + shown), 1);
  EXPECT_EQ(err.lines().front(), "connecting to NATS at " + shown);
  EXPECT_EQ(err.text().find("s3cret-pw"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find("alice"), std::string::npos) << err.text();
}

int openDescriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

TEST_F(NatsEventsPlain, BurstsWrittenJustBeforeACloseArriveAndReconnectsLeakNoDescriptor) {
  // Events wait a few milliseconds in the client's buffer before they are
  // written; a close in that time must write them, not drop them.
  constexpr int kRounds = 5, kBurst = 300;
  std::vector<int> descriptors;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(
          (*sink)->logCaptchaCall(event("/b/" + std::to_string(round) + "/" + std::to_string(i))));
    }
    nats(sink).closeCurrentConnection();
    (*sink)->logCaptchaCall(event("/lost"));  // notices the close: lost, and reconnects
    ASSERT_TRUE(waitFor([&] { return nats(sink).available(); }, 5s)) << err.text();
    descriptors.push_back(openDescriptors());
  }
  const std::vector<std::string> received = sub.drain(500ms);
  EXPECT_EQ(static_cast<int>(received.size()), kRounds * kBurst);
  EXPECT_EQ(std::count(received.begin(), received.end(), payloadFor("/lost")), 0);
  EXPECT_EQ(received.back(), payloadFor("/b/4/299"));
  EXPECT_EQ(err.count("Reconnecting to NATS at " + server.url()), kRounds) << err.text();
  // Each reconnect replaces one socket by another.
  EXPECT_EQ(descriptors.front(), descriptors.back());
}

TEST_F(NatsEventsPlain, AServerThatStopsReadingHoldsUpAtMostTheBufferLimit) {
  // 800 events of 64 KiB (52 MB) while the server reads nothing: what the
  // sockets take (some MB), plus the 8 MiB limit, plus what comes between two
  // checks, is accepted; the rest is refused instead of filling memory.
  server.Pause();
  const std::string big(64 * 1024, 'x');
  constexpr int kSent = 800;
  for (int i = 0; i < kSent; ++i) {
    std::string url = "/";
    url += std::to_string(i);
    url += "/";
    url += big;
    (*sink)->logCaptchaCall(event(url));
    std::this_thread::sleep_for(1ms);
  }
  const int refused = err.count("nats publish error: nats: outbound buffer limit exceeded");
  EXPECT_GE(refused, 300) << "accepted " << kSent - refused << " events of 64 KiB";
  EXPECT_EQ(err.count("nats error: nats: outbound buffer limit exceeded"), 1);

  // Once the server reads again, what was accepted arrives, in order, and
  // events are taken again.
  server.Resume();
  const std::vector<std::string> received = sub.drain(1s);
  ASSERT_EQ(static_cast<int>(received.size()), kSent - refused);
  for (int i = 0; i < kSent - refused; ++i) {
    std::string url = "/";
    url += std::to_string(i);
    url += "/";
    url += big;
    EXPECT_EQ(received[i], payloadFor(url)) << i;
  }
  const std::string full = "nats publish error: nats: outbound buffer limit exceeded";
  EXPECT_TRUE(waitFor(
      [&] {
        const int before = err.count(full);
        (*sink)->logCaptchaCall(event("/after"));
        return err.count(full) == before;
      },
      5s));
  EXPECT_EQ(sub.next(), payloadFor("/after"));
  EXPECT_TRUE(nats(sink).available());
}

TEST(NatsEvents, EmptySubjectFailsEveryPublishButKeepsTheConnection) {
  TempDir dir;
  NatsServer server(dir, "plain");
  server.Start();
  StderrCapture err;
  config::Options o = optionsFor(server.url());
  o.nats_captcha_queue = "";
  auto sink = startNATS(o);
  ASSERT_TRUE(sink.has_value()) << sink.error();

  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*sink)->logCaptchaCall(event("/x")).has_value());
  ASSERT_TRUE(waitFor([&] { return err.count("nats error: nats: invalid subject") == 1; }, 5s))
      << err.text();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(err.count("nats publish error: nats: invalid subject"), 3);
  EXPECT_EQ(err.count("nats error: nats: invalid subject"), 1);
  EXPECT_EQ(err.lines().size(), 5u) << err.text();
  EXPECT_TRUE(nats(sink).available());
}

TEST(NatsEvents, ClusterMoveLosesNoEventPublishedAfterIt) {
  TempDir dir;
  const int routes[3] = {testing::freePort(), testing::freePort(), testing::freePort()};
  std::vector<std::unique_ptr<NatsServer>> servers;
  for (int i = 0; i < 3; ++i) {
    std::string peers;
    for (int j = 0; j < 3; ++j) {
      if (j != i)
        peers += (peers.empty() ? "" : ", ") + std::string("nats://127.0.0.1:") +
                 std::to_string(routes[j]);
    }
    servers.push_back(std::make_unique<NatsServer>(
        dir, "n" + std::to_string(i),
        "server_name: n" + std::to_string(i) + "\ncluster { name: events, listen: 127.0.0.1:" +
            std::to_string(routes[i]) + ", routes: [" + peers + "] }"));
  }
  for (auto& s : servers) s->Start();
  std::string url;
  for (auto& s : servers) url += (url.empty() ? "" : ", ") + s->url();

  StderrCapture err;
  auto sink = startNATS(optionsFor(url));
  ASSERT_TRUE(sink.has_value()) << sink.error();
  const std::string first = nats(sink).connectedURL();
  auto connected =
      std::find_if(servers.begin(), servers.end(), [&](auto& s) { return s->url() == first; });
  ASSERT_NE(connected, servers.end()) << first;
  // Subscribe on a server that stays up; wait until the routes carry events
  // to it from both other servers.
  NatsServer* stays = nullptr;
  NatsServer* third = nullptr;
  for (auto& s : servers) {
    if (s.get() == connected->get()) continue;
    (stays == nullptr ? stays : third) = s.get();
  }
  Subscriber sub(stays->url(), "captcha");
  ASSERT_TRUE(waitFor(
      [&] { return (*sink)->logCaptchaCall(event("/probe")) && sub.next(100ms).has_value(); },
      10s));
  {
    Subscriber probe_from_third(third->url(), "unused");
    ASSERT_TRUE(waitFor(
        [&] {
          natsConnection_PublishString(probe_from_third.connection(), "captcha", "probe");
          natsConnection_Flush(probe_from_third.connection());
          auto m = sub.next(100ms);
          return m.has_value() && *m == "probe";
        },
        10s));
  }
  sub.drain(300ms);

  (*connected)->Kill();
  ASSERT_TRUE(waitFor([&] { return nats(sink).connectedURL() != first; }, 10s));
  std::set<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    std::string u = "/moved/" + std::to_string(i);
    EXPECT_TRUE((*sink)->logCaptchaCall(event(u)).has_value());
    sent.insert(payloadFor(u));
  }
  ASSERT_TRUE(waitFor(
      [&] {
        std::string now = nats(sink).connectedURL();
        return now == stays->url() || now == third->url();
      },
      15s));
  std::set<std::string> received;
  waitFor(
      [&] {
        while (auto m = sub.next(50ms)) received.insert(*m);
        return received.size() >= sent.size();
      },
      10s);
  EXPECT_EQ(received, sent);
  // The client's own reconnect is silent, and nothing was refused.
  EXPECT_EQ(err.lines(), Lines{"connecting to NATS at " + url});
  EXPECT_EQ(nats(sink).unavailableCount(), 0);
}

}  // namespace
}  // namespace captcha::events
