/*
 * Accepts TCP connections and runs HTTP/1.1 over each of them. listen parses and resolves the
 * address and binds an acceptor on the first worker's context; start spawns acceptLoop there,
 * which hands each accepted socket to the next worker round-robin and spawns a session coroutine
 * on it. A session loops over requests on one connection, reusing its Request, Response, head
 * string and read buffer: it parses with RequestParser, answers read failures with a short error
 * and closes, then passes the request to Engine::serve. It then writes the serialized head and the
 * body in one write, and repeats only while the request allows keep-alive.
 */
#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <array>
#include <span>
#include <ctime>

#include "http/engine.h"
#include "http/http_date.h"
#include "http/message.h"
#include "log/log.h"
#include "net/escape.h"

namespace captcha::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Completion token that yields (error_code, result) instead of throwing, so every I/O failure
// below is handled by checking a code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Parses a request straight into a reused Request: no per-field allocation.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  // Holds a reference: the Request must outlive the parser, which session ensures by creating a
  // new parser for each request inside the loop.
  explicit RequestParser(Request& request) : request_(request) {}

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    // assign reuses the capacity left from the previous request on the same connection.
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = version;
  }
  // Never called for a request parser, but the base class requires the override.
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Each field line is added separately, so a name repeated over two lines yields two values;
    // on_header_impl relies on this to count Transfer-Encoding lines.
    request_.headers.add({name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(beast::error_code& ec) override {
    // Only "chunked" alone is understood as a transfer coding. Anything else
    // ("gzip, chunked", two header lines) could frame the body differently
    // from a proxy in front of us, so it is refused.
    const auto codings = request_.headers.values("Transfer-Encoding");
    // No Transfer-Encoding: framing by Content-Length (or no body) is left to beast.
    if (codings.empty()) return;
    std::string_view coding = codings.front();
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    // " chunked " passes after trimming; "gzip, chunked" stays one value and fails the comparison;
    // two lines give size 2. The error aborts the read and session answers it with 400.
    if (codings.size() != 1 || !equalFold(coding, "chunked")) {
      ec = beast::http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // Reserving the declared length lets the appends below fill the body without reallocating.
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    // Returning the full size tells beast every byte was consumed.
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    // Chunk data is appended like a plain body, so handlers always see the decoded body; chunk
    // extensions are ignored above.
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& request_;
};

// Used for both normal responses and writeError; a status not listed still gets a well-formed line
// with "Unknown".
std::string_view reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// 1xx, 204 and 304 carry no body, so they get neither a Content-Length nor body bytes.
bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// The Date header's value, formatted at most once a second per thread.
std::string_view currentDate() {
  // thread_local, so each I/O thread keeps its own copy without locking; starting at 0 makes the
  // first call always format.
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached_at = now;
    cached = formatHttpDate(now);
  }
  return cached;
}

// Header values never carry line breaks or NUL into the response.
void appendSanitized(std::string& out, std::string_view s) {
  // Each CR, LF or NUL becomes a space, so a value like "a\r\nX: y" stays inside one header line.
  for (char c : s) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

// Serializes the status line and header fields of `response`.
void writeHead(std::string& out, const Response& response, bool keep_alive) {
  // The string is reused across requests of a connection; clear keeps its capacity.
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out.push_back(' ');
  out += reason(response.status);
  out += "\r\n";
  const Headers& h = response.headers;
  bool has_date = false;
  for (std::size_t i = 0; i < h.size(); ++i) {
    // These two are always written by the server itself from the real body size and keep_alive, so
    // framing never disagrees with what is sent.
    if (equalFold(h.name(i), "Content-Length") || equalFold(h.name(i), "Connection")) continue;
    // A handler's own Date is kept and suppresses the generated one.
    has_date = has_date || equalFold(h.name(i), "Date");
    appendSanitized(out, h.name(i));
    out += ": ";
    appendSanitized(out, h.value(i));
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += currentDate();
    out += "\r\n";
  }
  // For HEAD this still reports the length of the body the handler produced, although session will
  // not send it.
  if (bodyAllowed(response.status)) {
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  // HTTP/1.1 keeps the connection by default, so only the closing case is stated.
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
}

// Fills request.path and request.raw_query from the target. False when the
// target is malformed.
bool splitTarget(Request& request) {
  std::string_view target = request.target;
  // The asterisk-form (used by OPTIONS) has no path to decode.
  if (target == "*") {
    request.path = "*";
    return true;
  }
  if (!target.starts_with('/')) {
    // absolute-form: scheme://authority/path?query
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  // The query stays undecoded; only the path is unescaped.
  request.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  // Fast path: a path without '%' needs no decoding.
  if (raw_path.find('%') == std::string_view::npos) {
    request.path.assign(raw_path);
    return true;
  }
  auto decoded = net::pathUnescape(raw_path);
  // A malformed escape makes session answer 400 and close.
  if (!decoded) return false;
  request.path = std::move(*decoded);
  return true;
}

std::string peerAddress(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) {
    return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  }
  const auto v4 = addr.is_v6() ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6())
                               : addr.to_v4();
  return fmt::format("{}:{}", v4.to_string(), ep.port());
}

// Writes a short error answer and ends the connection.
asio::awaitable<void> writeError(beast::tcp_stream& stream, int status) {
  // The body is "<status> <reason>", so its length is 4 plus the reason: for 413, 4 + 24 = 28.
  // This assumes a three-digit status.
  const std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{} {}",
      status, reason(status), 4 + reason(status).size(), status, reason(status));
  // A failed write is not reported: every caller closes the connection right after.
  co_await asio::async_write(stream, asio::buffer(text), kTuple);
}

asio::awaitable<void> session(tcp::socket socket, const Engine& engine, ServerLimits limits) {
  // A failed remote_endpoint or no_delay call is ignored and the connection proceeds.
  beast::tcp_stream stream(std::move(socket));
  beast::error_code ignored;
  const std::string remote = peerAddress(stream.socket().remote_endpoint(ignored));
  // Disables Nagle's algorithm so a small response is not held back waiting for more data.
  stream.socket().set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  Request request;
  Response response;
  std::string head;
  for (;;) {
    request.clear();
    response.clear();
    // A beast parser handles a single message, so each request gets a fresh one; bytes of a
    // pipelined next request remain in buffer and are parsed next round.
    RequestParser parser(request);
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    // One deadline covers the idle wait, the header, the optional 100 Continue and the body.
    stream.expires_after(limits.read_timeout);
    auto [ec, n] = co_await beast::http::async_read_header(stream, buffer, parser, kTuple);
    // Headers parsed but body still pending: only then is 100 Continue sent, so a client waiting
    // on Expect is told to send the body.
    if (!ec && !parser.is_done()) {
      if (equalFold(request.headers.get("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        if (wec) break;
      }
      std::tie(ec, n) = co_await beast::http::async_read(stream, buffer, parser, kTuple);
    }
    if (ec) {
      // The peer closed or went silent: the connection ends without an answer.
      if (ec == beast::http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::eof) {
        break;
      }
      // Oversized body gives 413, oversized head 431, anything else that failed parsing (e.g. a
      // refused Transfer-Encoding) 400; the connection is then closed.
      if (ec == beast::http::error::body_limit) {
        co_await writeError(stream, 413);
      } else if (ec == beast::http::error::header_limit) {
        co_await writeError(stream, 431);
      } else {
        co_await writeError(stream, 400);
      }
      break;
    }
    if (!splitTarget(request)) {
      co_await writeError(stream, 400);
      break;
    }
    request.remote_addr = remote;
    // Decided by the parser from the version and the Connection header, before the handler runs.
    const bool keep_alive = parser.keep_alive();
    co_await engine.serve(request, response);

    // HEAD keeps the head with its Content-Length but drops the body.
    const bool head_only = request.method == "HEAD";
    writeHead(head, response, keep_alive);
    // Head and body go out in a single write; both buffers are locals of the coroutine frame and
    // live until it completes.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
    const bool send_body = !head_only && bodyAllowed(response.status);
    // The response must be taken up by the peer within the same timeout.
    stream.expires_after(limits.read_timeout);
    auto [wec, wn] = co_await asio::async_write(
        stream, send_body ? std::span(buffers) : std::span(buffers).first(1), kTuple);
    if (wec || !keep_alive) break;
  }
  // Shuts down the sending side before closing; errors here are ignored since the connection ends
  // anyway.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

// Splits "host:port" like the usual network address syntax: the host may
// be empty or in brackets; a bare IPv6 address has too many colons.
std::expected<std::pair<std::string, std::string>, std::string> splitHostPort(
    std::string_view hostport) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("address {}: {}", hostport, why));
  };
  // The last colon separates the port, e.g. "[::1]:80" gives i = 5.
  const auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  // Bracketed: "[::1]:80" gives host "::1"; "[::1]" fails as missing port; "[::1]:80:90" fails as
  // too many colons since the last colon is not right after ']'.
  if (!hostport.empty() && hostport[0] == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    // Unbracketed: ":80" gives an empty host; "::1:80" is refused because the host keeps a colon.
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k skip the one allowed bracket of each kind, so any other bracket fails, e.g. "a[b:80".
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // The port may be empty, as in "host:"; listen treats that as port 0.
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

}  // namespace

// workers and engine are referenced, not owned: the contexts and the engine must outlive the
// server. io is the first worker, where the acceptor and accept loop live.
struct Server::Impl {
  std::vector<asio::io_context*> workers;
  asio::io_context& io;
  tcp::acceptor acceptor;
  const Engine& engine;
  ServerLimits limits;

  asio::awaitable<void> acceptLoop(std::function<void(std::string)> on_failure) {
    auto backoff = std::chrono::milliseconds(5);
    std::size_t next = 0;
    for (;;) {
      // Round-robin: the socket is created on the chosen worker's context, so its session runs on
      // that worker's thread.
      asio::io_context& worker = *workers[next++ % workers.size()];
      auto [ec, socket] = co_await acceptor.async_accept(worker, kTuple);
      if (ec) {
        // Running out of descriptors or memory passes; anything else ends
        // the listener.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
            ec.value() == ENFILE) {
          log::Printf("http: accept error: {}; retrying in {}ms\n", ec.message(), backoff.count());
          asio::steady_timer timer(io, backoff);
          co_await timer.async_wait(kTuple);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        // The acceptor was closed or cancelled: the loop ends quietly, without on_failure.
        if (ec == asio::error::operation_aborted) co_return;
        on_failure(ec.message());
        co_return;
      }
      // Any successful accept resets the delay.
      backoff = std::chrono::milliseconds(5);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(std::move(socket), engine, limits),
                     [](std::exception_ptr e) {
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         log::Printf("http: connection ended by an error: {}\n", ex.what());
                       }
                     });
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::expected<std::unique_ptr<Server>, std::string> Server::listen(
    std::vector<asio::io_context*> workers, std::string_view address, const Engine& engine,
    ServerLimits limits) {
  // workers must be non-empty: the acceptor and the resolvers below run on the first one.
  asio::io_context& io = *workers.front();
  // Lower-cases the letter after the last ": ", e.g. "bind: Address already in use" becomes
  // "listen tcp :80: bind: address already in use".
  const auto fail = [&](std::string why) {
    // System messages read "Address already in use"; keep the line lower-case.
    if (const auto colon = why.rfind(": "); colon != std::string::npos && colon + 2 < why.size()) {
      why[colon + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[colon + 2])));
    } else if (!why.empty()) {
      why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return std::unexpected(fmt::format("listen tcp {}: {}", address, why));
  };
  auto split = splitHostPort(address);
  if (!split) return fail(split.error());
  auto [host, port] = *split;
  // Port 0 lets the system choose a free port; localAddress then reports it.
  if (port.empty()) port = "0";

  tcp::endpoint endpoint;
  boost::system::error_code ec;
  // An empty host listens on the IPv6 any address; v6_only(false) below also accepts IPv4 on it.
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
  } else {
    // A literal address is used as is; only a name goes through the resolver.
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(addr, 0);
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) return fail(fmt::format("lookup {}: {}", host, ec.message()));
      endpoint = results.begin()->endpoint();
      // The first IPv4 result is preferred, otherwise the first result of any family.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          endpoint = r.endpoint();
          break;
        }
      }
    }
  }
  // The port: digits (at most 65535) or a service name.
  bool digits = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos;
  if (digits && std::stoul(port) <= 65535) {
    endpoint.port(static_cast<unsigned short>(std::stoul(port)));
  } else {
    tcp::resolver resolver(io);
    // A service name is looked up for the endpoint's family with no host.
    auto results = resolver.resolve(endpoint.address().is_v4() ? tcp::v4() : tcp::v6(), "", port,
                                    tcp::resolver::numeric_host | tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail(fmt::format("unknown port {}", port));
    endpoint.port(results.begin()->endpoint().port());
  }

  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec.message());
  if (host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Allows binding again while connections from an earlier listener on the port linger in
  // TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(fmt::format("bind: {}", ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Server>(
      new Server(std::make_unique<Impl>(Impl{workers, io, std::move(acceptor), engine, limits})));
}

// After listening on port 0 this returns the port actually chosen; an empty string on failure.
std::string Server::localAddress() const {
  boost::system::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void Server::start(std::function<void(std::string)> on_failure) {
  // The loop only runs once the first worker's context is being run.
  asio::co_spawn(impl_->io, impl_->acceptLoop(std::move(on_failure)), asio::detached);
}

}  // namespace captcha::http
