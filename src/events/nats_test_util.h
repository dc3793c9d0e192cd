// Test helpers for the events tests: a real nats-server on a loopback port,
// a subscriber made with the C client, capture of standard error, and test
// certificates made with the openssl command. Every wait is bounded and every
// server is killed when its owner goes away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace captcha::events::testing {

inline constexpr const char* kNatsServer = "/usr/sbin/nats-server";

/// Polls `done` every 10 ms until it holds or `timeout` passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

/// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/events-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
  }

 private:
  std::string path_;
};

/// A loopback TCP port that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

/// True when something on 127.0.0.1:port accepts a connection and sends the
/// NATS greeting ("INFO ...") within `timeout`.
inline bool greets(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0 || errno == EINPROGRESS) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN)) {
      char buf[4];
      ok = ::recv(fd, buf, sizeof buf, 0) == 4 && std::string(buf, 4) == "INFO";
    }
  }
  ::close(fd);
  return ok;
}

/// One nats-server process listening on 127.0.0.1:port, configured with
/// `extra_config` (nats-server configuration lines) after the listen line.
/// Start() and Stop() may be called repeatedly; the port stays the same.
class NatsServer {
 public:
  NatsServer(const TempDir& dir, std::string name, std::string extra_config = {}, int port = 0)
      : dir_(dir),
        name_(std::move(name)),
        extra_(std::move(extra_config)),
        port_(port ? port : freePort()) {}
  ~NatsServer() { Stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream in(dir_.file(name_ + ".log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  /// Starts the server and waits (at most 10 s) until it greets clients.
  /// Throws with the server's log when it does not come up.
  void Start() {
    if (pid_ > 0) return;
    std::string conf = dir_.file(name_ + ".conf");
    dir_.write(name_ + ".conf",
               "listen: 127.0.0.1:" + std::to_string(port_) + "\n" + extra_ + "\n");
    std::string logfile = dir_.file(name_ + ".log");
    std::vector<std::string> args = {kNatsServer, "-c", conf};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int fd = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(kNatsServer, argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    bool up = waitFor(
        [&] {
          int status;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return true;
          }
          return greets(port_, std::chrono::milliseconds(200));
        },
        std::chrono::seconds(10));
    if (!up || pid_ == 0) {
      Stop();
      throw std::runtime_error("nats-server " + name_ + " did not start on port " +
                               std::to_string(port_) + ":\n" + log());
    }
  }

  /// Ends the server (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void Stop() { end(SIGTERM); }
  /// Ends the server at once.
  void Kill() { end(SIGKILL); }

  /// Freezes the server: connections are still accepted by the kernel but
  /// nothing answers them.
  void Pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  void end(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, sig);
    bool gone =
        waitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

  const TempDir& dir_;
  std::string name_;
  std::string extra_;
  int port_;
  pid_t pid_ = 0;
};

/// Redirects file descriptor 2 into a file while it lives, and reads back
/// the log lines written meanwhile.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/events-stderr-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    if (fd_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    ::fcntl(fd_, F_SETFL, O_APPEND);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  /// The lines written so far, without the logger's "YYYY/MM/DD HH:MM:SS "
  /// prefix (a line without it is kept whole).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream s(text());
    std::string line;
    while (std::getline(s, line)) {
      if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
          line[13] == ':' && line[19] == ' ') {
        line.erase(0, 20);
      }
      out.push_back(line);
    }
    return out;
  }

  int count(const std::string& line) const {
    int n = 0;
    for (const std::string& l : lines()) n += l == line;
    return n;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

/// A subscriber made with the C client. Throws when it cannot subscribe.
class Subscriber {
 public:
  Subscriber(const std::string& url, const std::string& subject, const std::string& ca_pem = {}) {
    natsOptions* opts = nullptr;
    check(natsOptions_Create(&opts), "options");
    natsStatus s = natsOptions_SetURL(opts, url.c_str());
    if (s == NATS_OK && !ca_pem.empty()) s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK && !ca_pem.empty())
      s = natsOptions_SetCATrustedCertificates(opts, ca_pem.c_str());
    if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
    natsOptions_Destroy(opts);
    check(s, "connect to " + url);
    check(natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()), "subscribe");
    // Unlimited pending messages: a test never loses one on our side.
    check(natsSubscription_SetPendingLimits(sub_, -1, -1), "pending limits");
    check(natsConnection_Flush(nc_), "flush");
  }
  ~Subscriber() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  /// The next message's payload, or nullopt after `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub_, timeout.count()) != NATS_OK) return std::nullopt;
    std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    return data;
  }

  /// Every payload that arrives until none comes for `quiet`.
  std::vector<std::string> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<std::string> out;
    while (auto m = next(quiet)) out.push_back(std::move(*m));
    return out;
  }

  natsConnection* connection() const { return nc_; }

 private:
  static void check(natsStatus s, const std::string& what) {
    if (s != NATS_OK)
      throw std::runtime_error("subscriber: " + what + ": " + natsStatus_GetText(s));
  }
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

/// Makes, with the openssl command, a CA ("ca.pem") and a server certificate
/// for 127.0.0.1 and localhost signed by it ("server.pem", "server.key"),
/// plus an unrelated CA ("other-ca.pem"). Throws when openssl fails.
inline void makeCertificates(const TempDir& dir) {
  const std::string d = dir.path();
  dir.write("san.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const std::string cmds[] = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
          "/ca.pem -days 2 -subj '/CN=events test CA'",
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/other-ca.key -out " + d +
          "/other-ca.pem -days 2 -subj '/CN=events other CA'",
      "openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
          "/server.csr -subj '/CN=localhost'",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/san.cnf",
  };
  for (const std::string& cmd : cmds) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("failed: " + cmd);
  }
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace captcha::events::testing
