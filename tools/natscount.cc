// natscount: counts the messages that arrive on one NATS subject, for the
// event benchmark.
//
//   natscount <host:port> <subject>
//
// Prints "ready" once the subscription is in place at the server (its PONG
// to our PING came back). On SIGTERM or SIGINT it goes on reading until no
// message has arrived for half a second (at most 10 s), prints the number of
// messages received and exits with status 0. Exits with status 1 and a
// message on standard error when it cannot connect or subscribe, or when the
// server reports an error.
//
// It speaks the text protocol over a plain socket and reads in large blocks,
// so that draining the subject costs the machine as little as it can: it
// shares two cores with the service it measures, the server and wrk.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "natscount: %s: %s\n", what, detail.c_str());
  return 1;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  return fd;
}

// The reading side of the protocol: control lines ending in CRLF, and after
// "MSG <subject> <sid> [reply] <size>" a payload of <size> bytes and a CRLF.
class Reader {
 public:
  enum class Result { kMore, kError };

  std::int64_t messages = 0;
  bool pong = false;
  std::string error;
  std::string reply;  // what the caller must send back (PONG to a PING)

  Result Feed(std::string_view data) {
    buf_.append(data);
    std::size_t pos = 0;
    Result result = Result::kMore;
    while (result == Result::kMore) {
      if (payload_left_ > 0) {
        std::size_t take = std::min(payload_left_, buf_.size() - pos);
        pos += take;
        payload_left_ -= take;
        if (payload_left_ > 0) break;
        continue;
      }
      std::size_t eol = buf_.find("\r\n", pos);
      if (eol == std::string::npos) break;
      result = Line(std::string_view(buf_).substr(pos, eol - pos));
      pos = eol + 2;
    }
    buf_.erase(0, pos);
    if (buf_.size() > (1u << 20)) {
      error = "control line longer than 1 MiB";
      return Result::kError;
    }
    return result;
  }

 private:
  Result Line(std::string_view line) {
    if (line.starts_with("MSG ")) {
      std::size_t space = line.rfind(' ');
      std::string_view size = line.substr(space + 1);
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
      if (ec != std::errc() || end != size.data() + size.size()) {
        error = "bad MSG line: " + std::string(line);
        return Result::kError;
      }
      ++messages;
      payload_left_ = n + 2;  // the payload and its CRLF
    } else if (line == "PING") {
      reply += "PONG\r\n";
    } else if (line == "PONG") {
      pong = true;
    } else if (line.starts_with("-ERR")) {
      error = std::string(line);
      return Result::kError;
    }
    return Result::kMore;  // INFO, +OK
  }

  std::string buf_;
  std::size_t payload_left_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: natscount <host:port> <subject>\n");
    return 2;
  }
  std::string address = argv[1];
  if (address.starts_with("nats://")) address.erase(0, 7);
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("address", "want host:port, got " + address);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (sfd < 0) return fail("signalfd", std::strerror(errno));

  int fd = dial(address.substr(0, colon), address.substr(colon + 1));
  if (fd < 0) return fail("connect", address);
  const std::string subscribe = std::string("CONNECT {\"verbose\":false,\"pedantic\":false}\r\n") +
                                "SUB " + argv[2] + " 1\r\nPING\r\n";
  if (!sendAll(fd, subscribe)) return fail("subscribe", std::strerror(errno));

  Reader reader;
  std::string block(1 << 20, '\0');
  bool stopping = false;
  bool ready = false;
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline{};
  Clock::time_point last_message{};
  std::int64_t seen = 0;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {sfd, POLLIN, 0}};
    int timeout = -1;
    if (stopping) {
      const auto now = Clock::now();
      if (reader.messages != seen) {
        seen = reader.messages;
        last_message = now;
      }
      const auto quiet_until = last_message + std::chrono::milliseconds(500);
      if (now >= quiet_until || now >= deadline) break;
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::min(quiet_until, deadline) - now)
                                     .count() +
                                 1);
    }
    int n = ::poll(fds, stopping ? 1 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll", std::strerror(errno));
    }
    if (!stopping && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      if (::read(sfd, &info, sizeof info) < 0) return fail("signalfd", std::strerror(errno));
      stopping = true;
      seen = reader.messages;
      last_message = Clock::now();
      deadline = last_message + std::chrono::seconds(10);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::read(fd, block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        return fail("read", got == 0 ? "the server closed the connection" : std::strerror(errno));
      if (reader.Feed(std::string_view(block.data(), static_cast<std::size_t>(got))) ==
          Reader::Result::kError)
        return fail("server", reader.error);
      if (!reader.reply.empty()) {
        if (!sendAll(fd, reader.reply)) return fail("write", std::strerror(errno));
        reader.reply.clear();
      }
      if (reader.pong && !ready) {
        ready = true;
        std::printf("ready\n");
        std::fflush(stdout);
      }
    }
  }
  std::printf("%lld\n", static_cast<long long>(reader.messages));
  std::fflush(stdout);
  ::close(fd);
  return 0;
}
