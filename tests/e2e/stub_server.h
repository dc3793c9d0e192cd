// A loopback HTTP server for tests that stands in for an outside service
// (the reCAPTCHA verification, the ASN mirror). Each request is answered by
// a function of the test; requests are recorded.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace captcha::e2e {

struct StubRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// What the stub does with a request: send `raw` (a whole HTTP response),
/// close the connection without answering, or hold it open until the stub
/// stops.
struct StubAnswer {
  enum Kind { kSend, kClose, kHang } kind = kSend;
  std::string raw;
  static StubAnswer json(int status, const std::string& body);
  static StubAnswer text(int status, const std::string& content_type, const std::string& body);
  static StubAnswer redirect(int status, const std::string& location);
};

class StubServer {
 public:
  using Handler = std::function<StubAnswer(const StubRequest&)>;
  explicit StubServer(Handler handler);
  ~StubServer();
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  std::vector<StubRequest> requests();
  void setHandler(Handler handler);

 private:
  void serve(int fd);
  std::mutex mutex_;
  Handler handler_;
  std::vector<StubRequest> requests_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

}  // namespace captcha::e2e
