// Events on NATS end to end: the real binary, a real nats-server on a
// loopback port, a subscriber made with the C client that checks the bytes
// that arrive. The server requires a user and password, which every service
// here takes from its URL; they must never show up in the service's output.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/stub_server.h"
#include "events/nats_test_util.h"

namespace captcha::e2e {
namespace {

namespace nt = captcha::events::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kUser = "natsuser";
const std::string kPassword = "pw-s3cret";

// Percent-encodes every byte but the unreserved ones, for a query or a form.
std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The log lines of `text` without the logger's "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> logLines(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(std::regex_replace(line, prefix, ""));
  return out;
}

int count(Process& p, const std::string& line) {
  int n = 0;
  for (const auto& l : logLines(p.err())) n += l == line;
  return n;
}

void expectNoUserInfo(const std::string& out, const std::string& err) {
  for (const std::string& secret : {kUser, kPassword}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in stdout:\n" << out;
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in stderr:\n" << err;
  }
}

// The value of a JSON number field of an event, or nullopt.
std::optional<long long> number(const std::string& event, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(event, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return std::nullopt;
  return std::stoll(m[1]);
}

// The "url" value of an event as it stands in the payload.
std::string urlOf(const std::string& event) {
  std::smatch m;
  if (!std::regex_search(event, m, std::regex(R"re("url":"(.*)"\}$)re"))) return "?";
  return m[1];
}

class Nats : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }

  void TearDown() override {
    for (auto& s : services_) expectNoUserInfo(s->process().out(), s->process().err());
  }

  std::string url() const {
    return "nats://" + kUser + ":" + kPassword + "@127.0.0.1:" + std::to_string(server_.port());
  }
  std::string shown() const { return "nats://127.0.0.1:" + std::to_string(server_.port()); }
  std::string site() const { return sourceDir() + "/site"; }

  Service& start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-base-dir", site(),       "-nats-url",
                                     url(),       "-ip-header", "X-Forwarded-For"};
    args.insert(args.end(), extra.begin(), extra.end());
    services_.push_back(std::make_unique<Service>(
        args, std::vector<std::string>{"RECAPTCHA_VERIFY_URL=" + stub_.url("/v")}));
    return *services_.back();
  }

  // A page view from 198.51.100.23 with `r`, or without r.
  static Response page(Service& s, const std::optional<std::string>& r) {
    return request(s.port(), "GET", r ? "/?r=" + encode(*r) : "/",
                   {"X-Forwarded-For: 198.51.100.23"});
  }

  static Response solve(Service& s, const std::string& referer) {
    return request(
        s.port(), "POST", "/ok",
        {"X-Forwarded-For: 198.51.100.23", "Content-Type: application/x-www-form-urlencoded"},
        "g-captcha-response=answer&referer=" + encode(referer));
  }

  nt::TempDir dir_;
  nt::NatsServer server_{dir_, "nats",
                         "authorization { user: " + kUser + ", password: \"" + kPassword + "\" }"};
  StubServer stub_{[](const StubRequest&) { return StubAnswer::json(200, R"({"success":true})"); }};
  std::vector<std::unique_ptr<Service>> services_;
};

TEST_F(Nats, PageViewsAndSolvesArriveAsExactEvents) {
  const std::string hostile = "https://x.example/?a=1&b=<i>\"q\"\xFF/";
  const std::string hostile_json = R"(https://x.example/?a=1\u0026b=\u003ci\u003e\"q\"\ufffd/)";
  struct Case {
    bool solve;
    std::optional<std::string> url;  // r or referer; nullopt: a page view without r
    std::string url_json;            // how it stands in the payload
  } cases[] = {
      {false, "/shop/cart?item=12&step=2", R"(/shop/cart?item=12\u0026step=2)"},
      {true, "/shop/cart?item=12&step=2", R"(/shop/cart?item=12\u0026step=2)"},
      {false, std::nullopt, ""},
      {false, hostile, hostile_json},
      {true, hostile, hostile_json},
  };
  Service& s = start({"-trace"});
  nt::Subscriber sub(url(), "captcha");
  for (const auto& c : cases) {
    const std::string name = (c.solve ? "solve " : "page ") + c.url.value_or("(no r)");
    const long long before = std::time(nullptr);
    Response r = c.solve ? solve(s, *c.url) : page(s, c.url);
    const long long after = std::time(nullptr);
    ASSERT_EQ(r.status, 200) << name;
    if (c.solve) {
      EXPECT_NE(r.body.find(R"("status":"ok")"), std::string::npos) << name << ": " << r.body;
    }

    std::optional<std::string> event = sub.next(5s);
    ASSERT_TRUE(event) << name << ": no event arrived\n" << s.process().err();
    const auto created = number(*event, "created");
    const auto expires = number(*event, "expires");
    ASSERT_TRUE(created && expires) << name << ": " << *event;
    EXPECT_GE(*created, before) << name;
    EXPECT_LE(*created, after) << name;
    if (c.solve) {
      // The expiry is read from the clock just before the creation time.
      EXPECT_GE(*expires - *created, 1199) << name << ": " << *event;
      EXPECT_LE(*expires - *created, 1200) << name << ": " << *event;
    }
    const std::string expected =
        "{\"ip\":\"198.51.100.23\",\"expires\":" + std::to_string(c.solve ? *expires : 0) +
        ",\"created\":" + std::to_string(*created) + ",\"status\":\"" +
        (c.solve ? "solved" : "index") + "\",\"url\":\"" + c.url_json + "\"}";
    EXPECT_EQ(*event, expected) << name;
  }
  EXPECT_TRUE(sub.drain().empty()) << "one event per request, no more";
  EXPECT_EQ(count(s.process(), "connecting to NATS at " + shown()), 1) << s.process().err();
}

TEST_F(Nats, PeriodicCloseCostsOneEventAndOneReconnectPerPeriod) {
  constexpr auto kPeriod = 2s;
  Service& s = start({"-nats-reconnect-after", "2s"});
  // The closer started a little before the listener opened: its ticks fall
  // due at most kPeriod after this instant, once per period.
  const auto t0 = Clock::now();
  nt::Subscriber sub(url(), "captcha");
  ASSERT_EQ(page(s, "before").status, 200);
  ASSERT_EQ(urlOf(sub.next(5s).value_or("")), "before");
  for (int k = 1; k <= 3; ++k) {
    std::this_thread::sleep_until(t0 + k * kPeriod + 500ms);
    const std::string lost = "lost-" + std::to_string(k);
    ASSERT_EQ(page(s, lost).status, 200);
    ASSERT_TRUE(nt::waitFor(
        [&] { return count(s.process(), "Reconnecting to NATS at " + shown()) == k; }, 5s))
        << "period " << k << "\n"
        << s.process().err();
    // The reconnect is under way; the next events flow once it is done.
    std::optional<std::string> kept;
    for (int i = 0; i < 20 && !kept; ++i) {
      ASSERT_EQ(page(s, "kept-" + std::to_string(k)).status, 200);
      kept = sub.next(250ms);
    }
    ASSERT_TRUE(kept) << "period " << k << ": no event after the reconnect\n" << s.process().err();
    EXPECT_EQ(urlOf(*kept), "kept-" + std::to_string(k));
  }
  for (const auto& e : sub.drain()) EXPECT_NE(urlOf(e).rfind("kept-", 0), std::string::npos) << e;

  Process& p = s.process();
  EXPECT_EQ(count(p, "nats publish error: nats: connection closed"), 3) << p.err();
  EXPECT_EQ(count(p, "Reconnecting to NATS at " + shown()), 3) << p.err();
  EXPECT_EQ(count(p, "nats error: nats: connection closed"), 1) << p.err();
}

TEST_F(Nats, EventsFlowAgainOnceTheStoppedServerIsBack) {
  constexpr auto kPeriod = 2s;
  Service& s = start({"-nats-reconnect-after", "2s"});
  const auto t0 = Clock::now();
  Process& p = s.process();
  {
    nt::Subscriber sub(url(), "captcha");
    ASSERT_EQ(page(s, "up").status, 200);
    ASSERT_TRUE(sub.next(5s));
  }
  server_.Stop();
  // After the next tick the connection is closed for good; the first event
  // finds that out and the watchdog reconnects, once a second, without end.
  std::this_thread::sleep_until(t0 + kPeriod + 500ms);
  ASSERT_EQ(page(s, "down").status, 200);
  ASSERT_TRUE(nt::waitFor([&] { return count(p, "Reconnecting to NATS at " + shown()) >= 3; }, 10s))
      << p.err();
  // Requests are answered at once meanwhile: a failed publish never holds them.
  const auto asked = Clock::now();
  EXPECT_EQ(page(s, "still-down").status, 200);
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_EQ(count(p, "nats publish error: nats: connection closed"), 1) << p.err();
  EXPECT_EQ(count(p, "nats error: nats: connection closed"), 1) << p.err();
  for (const auto& line : logLines(p.err())) {
    EXPECT_EQ(line.find("no servers available"), std::string::npos)
        << "failed attempts are not logged: " << line;
  }

  server_.Start();
  nt::Subscriber sub(url(), "captcha");
  std::optional<std::string> back;
  for (int i = 0; i < 40 && !back; ++i) {
    ASSERT_EQ(page(s, "back").status, 200);
    back = sub.next(250ms);
  }
  ASSERT_TRUE(back) << "no event after the server came back\n" << p.err();
  EXPECT_EQ(urlOf(*back), "back");
  // With no traffic nothing more is attempted or logged.
  const int reconnects = count(p, "Reconnecting to NATS at " + shown());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count(p, "Reconnecting to NATS at " + shown()), reconnects) << p.err();
}

TEST_F(Nats, AnEmptySubjectFailsEveryEventButKeepsTheConnection) {
  Service& s = start({"-nats-captcha-queue", ""});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(page(s, "x").status, 200);
  Process& p = s.process();
  ASSERT_TRUE(
      nt::waitFor([&] { return count(p, "nats publish error: nats: invalid subject") == 3; }, 5s))
      << p.err();
  ASSERT_TRUE(nt::waitFor([&] { return count(p, "nats error: nats: invalid subject") == 1; }, 5s))
      << p.err();
  // Each event was tried on the same, still available connection: none was
  // refused as unavailable and nothing reconnected.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(p, "nats publish error: nats: invalid subject"), 3) << p.err();
  EXPECT_EQ(count(p, "nats error: nats: invalid subject"), 1) << p.err();
  EXPECT_EQ(p.err().find("Reconnecting"), std::string::npos) << p.err();
}

TEST_F(Nats, AMissingCAFileIsFatal) {
  const std::string missing = dir_.file("missing-ca.pem");
  Outcome o = runCaptcha({"-base-dir", site(), "-listen", "127.0.0.1", "-port", "", "-nats-url",
                          url(), "-nats-ca", missing});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  const auto lines = logLines(o.err);
  const std::vector<std::string> expected = {
      "connecting to NATS at " + shown(),
      "failed to connect to NATS at " + shown() +
          ": nats: error loading or parsing rootCA file: open " + missing +
          ": no such file or directory",
  };
  EXPECT_EQ(lines, expected) << o.err;
  expectNoUserInfo(o.out, o.err);
}

}  // namespace
}  // namespace captcha::e2e
