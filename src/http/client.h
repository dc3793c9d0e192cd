// The shared outbound HTTP client: libcurl's multi interface driven by the
// service's event loop. One client serves the whole process; connections
// are reused, proxies come from the usual environment variables (http_proxy,
// https_proxy, all_proxy, no_proxy), redirects are followed (at most 10) and
// server certificates are verified against the system's trust store.
//
// A coroutine awaits a request without holding a thread. The client is safe
// to use from every I/O thread and from other threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace captcha::http {

struct ClientRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::string body;          // POST body
  std::string content_type;  // POST content type
  /// Limits: 0 means none. A transfer over its time or size limit fails.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};
  std::size_t max_body = 0;
};

struct ClientResponse {
  int status = 0;
  std::string body;
};

/// A transfer that got no complete answer: the text names the method, the
/// URL and the failure, e.g. `Post "https://x/": Couldn't connect to server`.
using ClientResult = std::expected<ClientResponse, std::string>;

class HttpClient {
 public:
  /// A client driven by `io`, which must be run by some thread for requests
  /// to progress. Call curl_global_init() before any thread starts.
  explicit HttpClient(boost::asio::io_context& io);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends the request; completes on the awaiting coroutine's executor.
  boost::asio::awaitable<ClientResult> fetch(ClientRequest request);

  /// The same for threads that are not I/O threads (they block until the
  /// transfer ends). Never call it from a thread that runs `io`.
  ClientResult fetchSync(ClientRequest request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace captcha::http
