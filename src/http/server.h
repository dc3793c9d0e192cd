// The HTTP/1.1 server: listens on one address and runs one coroutine per
// connection on the shared io_context. It only does I/O: every parsed
// request is handed to the engine, every response written back.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace captcha::http {

class Engine;

struct ServerLimits {
  std::size_t header_limit = 1 << 20;  // request line and header fields
  std::size_t body_limit = 1 << 20;    // larger bodies answer 413
  /// A request (from the first byte it awaits to its last byte) must arrive
  /// within this time, and a response must be taken up within it; otherwise
  /// the connection is closed. Idle keep-alive connections end after it too.
  std::chrono::milliseconds read_timeout{60'000};
};

class Server {
 public:
  /// Opens a listener on `address` ("host:port" joined as text: an empty
  /// host listens on every interface, "[::1]:80" on the IPv6 loopback, an
  /// empty port picks a free one). Returns the error text when the address
  /// does not parse, does not resolve or cannot be bound.
  /// Connections are spread over `workers` round-robin; each worker context
  /// is run by its own thread, so a connection never needs a strand. The
  /// listener itself runs on the first worker.
  static std::expected<std::unique_ptr<Server>, std::string> listen(
      std::vector<boost::asio::io_context*> workers, std::string_view address,
      const Engine& engine, ServerLimits limits = {});
  ~Server();

  /// The address really listened on, e.g. "127.0.0.1:41234" or "[::]:8080".
  std::string localAddress() const;

  /// Starts accepting. `on_failure` is called (once, on an I/O thread) with
  /// the error text when the listener fails for good.
  void start(std::function<void(std::string)> on_failure);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace captcha::http
