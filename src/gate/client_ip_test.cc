#include "gate/client_ip.h"

#include <gtest/gtest.h>

namespace captcha::gate {
namespace {

// Passes over the addresses it was given.
class Ignoring : public AsnFilter {
 public:
  explicit Ignoring(std::vector<std::string> texts) {
    for (auto& t : texts) ignored_.push_back(*net::Address::Parse(t));
  }
  bool passOver(const net::Address& a) const override {
    return std::find(ignored_.begin(), ignored_.end(), a) != ignored_.end();
  }

 private:
  std::vector<net::Address> ignored_;
};

struct Case {
  std::string remote;
  std::string header_name;                 // the ip-header option
  std::vector<std::string> header_lines;   // X-Forwarded-For lines sent
  std::vector<std::string> ignored;        // ASN filter: passed-over addresses
  std::string want;
};

TEST(DetermineIP, Cases) {
  const Case cases[] = {
      {"192.0.2.7:51234", "", {"203.0.113.9"}, {}, "192.0.2.7"},
      {"192.0.2.7:51234", "X-Forwarded-For", {"203.0.113.9, 10.0.0.1"}, {}, "203.0.113.9"},
      {"192.0.2.7:51234", "X-Forwarded-For", {" , junk,  2001:DB8::1 "}, {}, "2001:db8::1"},
      {"192.0.2.7:51234", "X-Forwarded-For", {"203.0.113.9:4711, [2001:db8::1], fe80::1%eth0"}, {}, "192.0.2.7"},
      {"192.0.2.7:51234", "X-Forwarded-For", {"junk", "203.0.113.9"}, {}, "192.0.2.7"},
      {"192.0.2.7:51234", "x-forwarded-for", {"203.0.113.9"}, {}, "203.0.113.9"},
      {"192.0.2.7:51234", "X-Forwarded-For", {""}, {}, "192.0.2.7"},
      {"192.0.2.7:51234", "X-Forwarded-For", {" , ,"}, {}, "192.0.2.7"},
      {"[2001:db8::5]:51234", "", {}, {}, "2001:db8::5"},
      {"[fe80::1%eth0]:51234", "", {}, {}, "<nil>"},
      {"192.0.2.7:51234", "X-Forwarded-For", {"::ffff:203.0.113.9"}, {}, "203.0.113.9"},
      {"192.0.2.7:51234", "X-Forwarded-For", {"10.0.0.1"}, {}, "10.0.0.1"},
      {"192.0.2.7:51234", "X-Forwarded-For", {"198.51.100.7, 203.0.113.9"}, {"198.51.100.7"}, "203.0.113.9"},
      // Every candidate passed over: the peer, even when it is an ignored one.
      {"198.51.100.7:1", "X-Forwarded-For", {"198.51.100.7"}, {"198.51.100.7"}, "198.51.100.7"},
  };
  for (const Case& c : cases) {
    http::Request req;
    http::Response res;
    req.remote_addr = c.remote;
    for (const auto& line : c.header_lines) req.headers.add("X-Forwarded-For", line);
    http::Exchange x(req, res);
    if (!c.ignored.empty()) {
      x.set(kAsnContextKey, std::shared_ptr<const AsnFilter>(std::make_shared<Ignoring>(c.ignored)));
    }
    config::Options o;
    o.ip_header = c.header_name;
    EXPECT_EQ(determineIP(x, o).String(), c.want) << c.remote << " " << (c.header_lines.empty() ? "" : c.header_lines[0]);
  }
}

TEST(DetermineIP, RemoteHost) {
  EXPECT_EQ(remoteHost("203.0.113.7:999"), "203.0.113.7");
  EXPECT_EQ(remoteHost("[2001:db8::1]:999"), "2001:db8::1");
  EXPECT_EQ(remoteHost("nocolon"), "nocolon");
}

}  // namespace
}  // namespace captcha::gate
