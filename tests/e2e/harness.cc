#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace captcha::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path uniqueTempDir(const std::string& stem) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    // The random 8-hex-digit suffix avoids clashes; create_directory returns false for an existing
    // path, so up to 100 names are tried before throwing.
    fs::path p = fs::temp_directory_path() / fmt::format("{}-{:08x}", stem, rd());
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot create a temporary directory");
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower on a negative char is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string binary() { return std::string(CAPTCHA_BUILD_DIR) + "/captcha"; }
std::string sourceDir() { return CAPTCHA_SOURCE_DIR; }

Process::Process(std::vector<std::string> argv, std::vector<std::string> env) {
  dir_ = uniqueTempDir("captcha-proc");
  std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                          "HOME=/tmp", "TZ=UTC"};
  for (auto& e : env) environment.push_back(e);
  const std::string out = (dir_ / "stdout").string();
  const std::string err = (dir_ / "stderr").string();
  // A failed fork leaves pid_ at -1, which every method treats as having no process.
  pid_ = ::fork();
  if (pid_ == 0) {
    // In the child, the files are opened before dup2 replaces the standard descriptors. stdin
    // reads /dev/null, and setpgid gives the child its own process group.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::setpgid(0, 0);
    std::vector<char*> a, v;
    // The non-const s.data() gives the writable char* that execve takes. execve does not search
    // PATH, so argv[0] must be a full path; _exit(127) ends a child whose exec failed without
    // running the parent's cleanup.
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : environment) v.push_back(s.data());
    v.push_back(nullptr);
    ::execve(a[0], a.data(), v.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // The child is killed and reaped before its output files are deleted, so out() and err() are
  // empty afterwards.
  kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Polls every 10ms. It returns the exit code only for a normal exit; a signal death, a timeout or
// an already reaped child give nullopt.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // A child that has exited is reaped here, so later calls see pid_ at -1.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Process::out() const { return readFile(dir_ / "stdout"); }
std::string Process::err() const { return readFile(dir_ / "stderr"); }

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The whole file is re-read each turn, so text logged before this call also matches.
    if (err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool Process::waitForOut(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TempDir::TempDir() : path_(uniqueTempDir("captcha-test")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  fs::path p = path_ / relative;
  // Missing parent folders are created, so relative may contain subdirectories.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string Response::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // Names match without regard to case and the first match wins; an absent header and an empty
    // value both give "".
    if (lower(n) == lower(name)) return v;
  }
  return "";
}

std::vector<std::string> Response::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) out.push_back(v);
  }
  return out;
}

std::string exchangeRaw(int port, const std::string& raw, const std::string& host,
                        std::chrono::milliseconds limit) {
  // A colon marks a numeric IPv6 host; anything else is treated as IPv4.
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    // An empty result, which parseResponse rejects, marks a socket or connect failure.
    return "";
  }
  std::size_t sent = 0;
  while (sent < raw.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process.
    const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    // The time left is recomputed on each turn, so all the polls together stay within limit;
    // reading stops when the peer closes, on an error or at the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<Response> parseResponse(const std::string& raw, bool head, std::string* rest) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Response r;
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  if (line.size() < 12 || line.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  // The status code is characters 9 to 11: "HTTP/1.1 404 Not Found" gives substr(9, 3) = "404",
  // which is why at least 12 characters are required.
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    // getline splits on "\n" only, so the "\r" of each header line is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  std::string after = raw.substr(end + 4);
  const std::string length = r.header("Content-Length");
  // HEAD, 304, 204 and 1xx responses have no body, so everything after the headers goes to rest.
  if (head || r.status == 304 || r.status == 204 || r.status < 200) {
    if (rest) *rest = after;
  } else if (!length.empty()) {
    const std::size_t n = std::stoul(length);
    // A short body fails the parse; extra bytes go to rest, for example a pipelined second
    // response.
    if (after.size() < n) return std::nullopt;
    r.body = after.substr(0, n);
    if (rest) *rest = after.substr(n);
  } else {
    // Without Content-Length the body runs to the end of the data, since the connection was read
    // until close.
    r.body = after;
    if (rest) rest->clear();
  }
  return r;
}

Response request(int port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& headers, const std::string& body) {
  std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n",
                                method, target, port);
  for (const auto& h : headers) raw += h + "\r\n";
  // A POST always gets Content-Length, even with an empty body.
  if (!body.empty() || method == "POST") raw += fmt::format("Content-Length: {}\r\n", body.size());
  raw += "\r\n" + body;
  auto r = parseResponse(exchangeRaw(port, raw), method == "HEAD");
  if (!r) return Response{};
  return *r;
}

Service::Service(std::vector<std::string> args, std::vector<std::string> env) {
  // The empty -port value leaves the choice of port to the service, and the real port is read from
  // its log.
  std::vector<std::string> argv = {binary(), "-listen", "127.0.0.1", "-port", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<Process>(argv, env);
  const std::string marker = "Listening and serving HTTP on ";
  if (!process_->waitForErr(marker)) {
    ADD_FAILURE() << "the service did not start:\n" << process_->err();
    return;
  }
  const std::string err = process_->err();
  std::smatch m;
  // The greedy .* matches up to the last colon, so an address that contains colons still yields
  // the port.
  if (std::regex_search(err, m, std::regex("Listening and serving HTTP on .*:([0-9]+)"))) {
    port_ = std::stoi(m[1]);
  }
}

Outcome runCaptcha(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<std::string> argv = {binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, env);
  Outcome o;
  // A run that does not exit within 10s leaves status empty, and the Process destructor then kills
  // it.
  o.status = p.wait(std::chrono::seconds(10));
  o.out = p.out();
  o.err = p.err();
  return o;
}

}  // namespace captcha::e2e
