// The command line, the environment and the exit statuses of the real binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/harness.h"

namespace captcha::e2e {
namespace {

std::string golden() {
  // Binary mode keeps the golden text's bytes, line endings included, exactly as stored.
  std::ifstream in(sourceDir() + "/src/config/testdata/usage.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // The golden text names the program "captcha"; the binary prints its argv[0].
  return std::regex_replace(text, std::regex("^Usage of captcha:"), "Usage of " + binary() + ":");
}

// A loopback port that is free right now.
int freePort() {
  // The address is zero-initialised, so sin_port is 0 and bind lets the kernel choose; the port is
  // read back and the socket closed, so another process could take it before the test binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each case must exit with status 2, print nothing on stdout and put on stderr an optional error
// line followed by the whole usage text.
TEST(Startup, UsageAndOptionErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args, env;
    std::string first_line;  // "" when only the usage text is printed
  } cases[] = {
      {{"-h"}, {}, ""},
      {{"-help"}, {}, ""},
      {{"-nope"}, {}, "flag provided but not defined: -nope"},
      {{"-version", "-port"}, {}, "flag needs an argument: -port"},
      {{"-human-ttl", "90"}, {}, "invalid value \"90\" for flag -human-ttl: parse error"},
      {{}, {"VERSION=yes"}, "invalid boolean value \"yes\" for environment variable version: parse error"},
      {{}, {"HUMAN_TTL="}, "invalid value \"\" for environment variable human-ttl: parse error"},
  };
  for (const auto& c : cases) {
    Outcome o = runCaptcha(c.args, c.env);
    ASSERT_EQ(o.status, 2) << c.first_line << "\n" << o.err;
    EXPECT_EQ(o.out, "");
    const std::string expected = c.first_line.empty() ? golden() : c.first_line + "\n" + golden();
    EXPECT_EQ(o.err, expected);
  }
}

TEST(Startup, VersionPrintsOnlyTheBanner) {
  const std::regex banner(R"(captcha 1\.5\.4, built at \S+ on \S+\n)");
  // The NATS URL is never touched: the banner comes first.
  for (auto env : {std::vector<std::string>{}, std::vector<std::string>{"VERSION="},
                   std::vector<std::string>{"VERSION=1", "NATS_URL=nats://127.0.0.1:1"}}) {
    // With no environment the flag asks for the version; otherwise VERSION alone must do it, even
    // when empty.
    Outcome o = runCaptcha(env.empty() ? std::vector<std::string>{"-version"}
                                       : std::vector<std::string>{},
                           env);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(std::regex_match(o.out, banner)) << o.out;
    EXPECT_EQ(o.err, "");
  }
}

// The first service holds a port; a second run asked for the same port must exit with status 1.
TEST(Startup, ListenerFailuresEndWithStatusOne) {
  // A port in use.
  Service first({"-base-dir", sourceDir() + "/site"});
  ASSERT_NE(first.port(), 0);
  Outcome o = runCaptcha({"-listen", "127.0.0.1", "-port", std::to_string(first.port())});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("address already in use"), std::string::npos) << o.err;

  // An IPv6 address needs brackets once the port is joined to it.
  o = runCaptcha({"-listen", "::1"});
  EXPECT_EQ(o.status, 1);
  // The default port 8080 is joined to the unbracketed ::1, which the expected message rejects.
  EXPECT_NE(o.err.find("listen tcp ::1:8080: address ::1:8080: too many colons in address"),
            std::string::npos)
      << o.err;
}

// PORT is used when no -port is given, and -port overrides it; the first process ends with its
// block before the second starts.
TEST(Startup, PortFromTheEnvironmentAndTheCommandLineWins) {
  const int env_port = freePort();
  {
    Process p({binary(), "-base-dir", sourceDir() + "/site"},
              {"PORT=" + std::to_string(env_port)});
    EXPECT_TRUE(p.waitForErr("Listening and serving HTTP on 127.0.0.1:" + std::to_string(env_port)))
        << p.err();
  }
  const int flag_port = freePort();
  Process p({binary(), "-port=" + std::to_string(flag_port)}, {"PORT=" + std::to_string(env_port)});
  EXPECT_TRUE(p.waitForErr("Listening and serving HTTP on 127.0.0.1:" + std::to_string(flag_port)))
      << p.err();
}

TEST(Startup, EmptyPortPicksOneAndBracketedIPv6Listens) {
  // An empty PORT lets the service pick a port, read back from the log line; an unknown path
  // answers 404.
  Process p({binary(), "-listen", "[::1]"}, {"PORT="});
  ASSERT_TRUE(p.waitForErr("Listening and serving HTTP on [::1]:")) << p.err();
  std::smatch m;
  const std::string err = p.err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(\[::1\]:([0-9]+))")));
  const int port = std::stoi(m[1]);
  EXPECT_NE(port, 0);
  const std::string raw = exchangeRaw(port, "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "::1");
  auto r = parseResponse(raw);
  ASSERT_TRUE(r.has_value()) << raw;
  EXPECT_EQ(r->status, 404);
}

}  // namespace
}  // namespace captcha::e2e
