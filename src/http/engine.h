// The HTTP engine: the route table, the middleware chain and the two outer
// layers every request passes (the access log and the crash recovery). It
// turns a parsed request into a response; the server only does the I/O.
// Built at start-up; serve() is safe to call from many threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/router.h"

namespace captcha::http {

/// Middleware runs before the handler, in the order installed. It may
/// enrich the request context, or answer itself and set exchange.aborted.
using Middleware = std::function<void(Exchange&)>;

/// Where access-log lines go (standard output in the service).
using AccessLogSink = std::function<void(std::string_view line)>;

class Engine {
 public:
  /// An engine with the access log writing to `sink` (nullptr: none).
  explicit Engine(AccessLogSink sink);

  void use(Middleware middleware);
  Router& router() { return router_; }

  /// Answers one request: a trailing-slash redirect first (without running
  /// the middleware and without an access-log line), else the middleware
  /// chain and the route's handler, or 404 "404 page not found" when no
  /// route matches. Whatever escapes a handler is logged with the request
  /// line and answered 500 with an empty body (when nothing was written).
  Task serve(Request& request, Response& response) const;

 private:
  void redirect(Request& request, Response& response, const std::string& path) const;

  AccessLogSink sink_;
  std::vector<Middleware> middleware_;
  Router router_;
};

/// A route group: routes registered under one base path.
class Group {
 public:
  /// The group path is "/" joined with `prefix`, cleaned.
  Group(Engine& engine, std::string_view prefix);

  void GET(std::string_view path, Handler handler);
  void POST(std::string_view path, Handler handler);
  /// Static files from `dir` under `path` + "/" for GET and HEAD.
  void Static(std::string_view path, std::string dir);

  const std::string& base() const { return base_; }

 private:
  Engine& engine_;
  std::string base_;
};

/// Escapes a path for a Location header or a link: "/" and the sub-delims
/// stay, everything else outside the unreserved set becomes %XX.
std::string escapePath(std::string_view path);

/// Renders string values as a compact JSON object with sorted keys and sets
/// Content-Type "application/json; charset=utf-8".
void renderJSON(Response& response, int status,
                std::vector<std::pair<std::string, std::string>> fields);

/// The escaped JSON string literal of `s` (with quotes), escaping <, >, &,
/// U+2028 and U+2029 and control bytes; invalid UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view s);

}  // namespace captcha::http
