#include "e2e/stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace captcha::e2e {

StubAnswer StubAnswer::text(int status, const std::string& content_type, const std::string& body) {
  StubAnswer a;
  // The reason phrase is a fixed "X"; Content-Length from the body lets a client on a kept-alive
  // connection find the end.
  a.raw = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status,
                      content_type, body.size(), body);
  return a;
}

StubAnswer StubAnswer::json(int status, const std::string& body) {
  return text(status, "application/json", body);
}

StubAnswer StubAnswer::redirect(int status, const std::string& location) {
  StubAnswer a;
  a.raw = fmt::format("HTTP/1.1 {} X\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", status, location);
  return a;
}

StubServer::StubServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets the kernel choose; getsockname reads the chosen port back.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(listen_fd_, 4096);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms poll timeout lets the loop see stopping_ within that time even when no client
      // connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The lock keeps open_fds_ consistent with the erase in serve and the shutdown loop in the
      // destructor.
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

StubServer::~StubServer() {
  // Joining the acceptor first means connections_ stops growing; shutting down the sockets wakes
  // any recv blocked on a body, so the joins can finish.
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

std::string StubServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<StubRequest> StubServer::requests() {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can read it while connections keep appending.
  return requests_;
}

void StubServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  // serve copies the handler before each request, so the new one applies from the next request,
  // also on connections already open.
  handler_ = std::move(handler);
}

void StubServer::serve(int fd) {
  std::string buffer;
  char chunk[65536];
  bool open = true;
  // One iteration per request on a kept-alive connection, until the peer closes, a read fails or
  // the stub stops.
  while (open && !stopping_) {
    // Read one request: the head, then Content-Length bytes.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 0) {
        if (stopping_) break;
        continue;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // A head still missing here means the stub stopped while waiting.
    if (!open || head_end == std::string::npos) break;
    StubRequest req;
    const std::string head = buffer.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // The target lies between the first and the last space, e.g. "/v" from "POST /v HTTP/1.1".
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t length = 0;
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(pos, e - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        std::string lname = name;
        std::transform(lname.begin(), lname.end(), lname.begin(), ::tolower);
        // Names are compared without case only to find Content-Length; a repeated one keeps the
        // last value, and headers are recorded as sent.
        if (lname == "content-length") length = std::stoul(value);
        req.headers.emplace_back(name, value);
      }
      pos = e + 2;
    }
    // Bytes after the blank line may already hold the start of the body.
    buffer.erase(0, head_end + 4);
    while (buffer.size() < length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open) break;
    // Bytes past Content-Length stay in buffer for the next request on this connection.
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    // The handler runs outside the lock, so a slow one blocks neither setHandler nor requests();
    // the request is recorded before any answer, so it is seen even when the connection is dropped
    // or held.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      handler = handler_;
    }
    StubAnswer answer = handler(req);
    if (answer.kind == StubAnswer::kClose) break;
    if (answer.kind == StubAnswer::kHang) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
    std::size_t sent = 0;
    while (sent < answer.raw.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE;
      // partial sends continue from where they stopped.
      const ssize_t n = ::send(fd, answer.raw.data() + sent, answer.raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // The descriptor leaves open_fds_ before close, so the destructor never shuts down a number
    // the system may have reused.
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

}  // namespace captcha::e2e
