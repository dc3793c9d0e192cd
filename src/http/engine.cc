/*
 * Dispatches requests. serve matches the route, answers redirects itself, and runs the middleware
 * in order and then the handler. It turns exceptions into a logged 500 and writes one access-log
 * line to the sink. Group registers routes, static file trees included, under a common path
 * prefix. renderJSON and jsonString build the JSON replies used by handlers.
 */
#include "http/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "config/values.h"
#include "http/static_files.h"
#include "log/json.h"
#include "log/log.h"
#include "log/quote.h"
#include "net/path.h"

namespace captcha::http {

Engine::Engine(AccessLogSink sink) : sink_(std::move(sink)) {}

void Engine::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // Letters, digits and the listed marks stay as they are. Every other byte is written as %XX in
    // uppercase hex, so a space becomes "%20" and the byte 0xC3 becomes "%C3".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~/$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// The cleaned value of X-Forwarded-Prefix, reduced to characters that are
// safe in a path, with repeated "/" collapsed so the target can never become
// a protocol-relative URL. "" when absent.
std::string forwardedPrefix(const Request& request) {
  std::string cleaned = net::cleanPath(request.headers.get("X-Forwarded-Prefix"));
  // A result of "." from cleanPath is treated as an absent or empty header.
  if (cleaned == ".") return "";
  std::string safe;
  // Characters other than letters, digits, "/" and "-" are dropped, so "/my_app/v1" becomes
  // "/myapp/v1".
  for (char c : cleaned) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '-';
    if (!ok) continue;
    if (c == '/' && !safe.empty() && safe.back() == '/') continue;
    safe.push_back(c);
  }
  return safe;
}

std::string statusText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 307: return "Temporary Redirect";
    default: return "";
  }
}

}  // namespace

void Engine::redirect(Request& request, Response& response, const std::string& path) const {
  std::string target = path;
  if (std::string prefix = forwardedPrefix(request); !prefix.empty()) {
    target = net::cleanPath(prefix + "/" + path);
    // If path ended in "/" and cleaning removed it, the slash is put back.
    if (path.ends_with('/') && !target.ends_with('/')) target.push_back('/');
  }
  std::string location = escapePath(target);
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  // 307 keeps the method and body of a non-GET request, where a 301 may turn it into a GET.
  const int status = request.method == "GET" ? 301 : 307;
  response.status = status;
  response.headers.set("Location", location);
  // Only GET and HEAD get the small HTML link. The location is HTML-escaped because it carries the
  // raw query.
  if (request.method == "GET" || request.method == "HEAD") {
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&#34;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped.push_back(c);
      }
    }
    response.body = fmt::format("<a href=\"{}\">{}</a>.\n\n", escaped, statusText(status));
  }
}

Task Engine::serve(Request& request, Response& response) const {
  Router::Match match = router_.match(request.method, request.path);
  if (match.redirect) {
    redirect(request, response, match.redirect_path);
    // Redirects return before the timer starts, so they skip the middleware and get no access-log
    // line.
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  Exchange exchange(request, response);
  exchange.route_param = std::move(match.param);
  std::string crash;
  try {
    for (const Middleware& m : middleware_) {
      m(exchange);
      // A middleware that sets aborted stops the chain and the handler, and its own response
      // stands.
      if (exchange.aborted) break;
    }
    if (!exchange.aborted) {
      if (match.handler != nullptr) {
        co_await (*match.handler)(exchange);
      } else {
        response.status = 404;
        response.headers.set("Content-Type", "text/plain");
        response.body = "404 page not found";
      }
    }
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown exception";
  }
  if (!crash.empty()) {
    // version % 10 gives the minor digit, so a version of 11 prints as HTTP/1.1.
    log::Printf("[Recovery] panic recovered:\n{} {} HTTP/1.{}\n{}\n", request.method,
                log::Quote(request.target), request.version % 10, crash);
    // The headers set so far stay, as the content type of a page that
    // failed before its first byte.
    if (response.body.empty()) response.status = 500;
  }
  if (sink_) {
    const auto took = std::chrono::steady_clock::now() - start;
    std::string_view addr = request.remote_addr;
    if (auto colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
      addr = addr.substr(1, addr.size() - 2);
    }
    // thread_local buffers avoid an allocation per request; the next request on the same thread
    // replaces their contents.
    thread_local std::string target;
    target.assign(request.path);
    if (!request.raw_query.empty()) target.append("?").append(request.raw_query);
    thread_local std::string line;  // one buffer per I/O thread, reused
    line.clear();
    fmt::format_to(std::back_inserter(line), "{}| {:3d} | {:>12} | {:>15} | {:<7} {}\n",
                   log::Prefix(std::time(nullptr)), response.status,
                   config::formatDuration(std::chrono::duration_cast<config::Duration>(took)),
                   addr, request.method, log::Quote(target));
    sink_(line);
  }
}

// The prefix is joined onto "/" to form the base of every route in the group.
Group::Group(Engine& engine, std::string_view prefix)
    : engine_(engine), base_(net::joinPath("/", prefix)) {}

void Group::GET(std::string_view path, Handler handler) {
  engine_.router().add("GET", net::joinRoutePath(base_, path), std::move(handler));
}

void Group::POST(std::string_view path, Handler handler) {
  engine_.router().add("POST", net::joinRoutePath(base_, path), std::move(handler));
}

void Group::Static(std::string_view path, std::string dir) {
  // The route is the directory path followed by "/" and a trailing "*" wildcard; GET and HEAD
  // share one StaticFiles instance.
  const std::string route = net::joinRoutePath(base_, std::string(path) + "/") + "*";
  Handler handler = [files = std::make_shared<StaticFiles>(std::move(dir))](Exchange& x) -> Task {
    files->serve(x);
    co_return;
  };
  engine_.router().add("GET", route, handler);
  engine_.router().add("HEAD", route, handler);
}

void renderJSON(Response& response, int status,
                std::vector<std::pair<std::string, std::string>> fields) {
  // Sorting by key gives a fixed order: {"status","ok"} and {"expires",T} become
  // {"expires":T,"status":"ok"}. The sort is not stable, so duplicate keys are both written, in
  // unspecified order.
  std::ranges::sort(fields, {}, &std::pair<std::string, std::string>::first);
  std::string body = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) body.push_back(',');
    body += jsonString(fields[i].first);
    body.push_back(':');
    body += jsonString(fields[i].second);
  }
  body.push_back('}');
  response.status = status;
  response.headers.set("Content-Type", "application/json; charset=utf-8");
  response.body = std::move(body);
}

std::string jsonString(std::string_view s) {
  std::string out;
  // renderJSON uses this result directly as both key and value, so it must form a complete JSON
  // string on its own.
  log::appendJSONString(out, s);
  return out;
}

}  // namespace captcha::http
