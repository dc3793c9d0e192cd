// The route table: exact paths and catch-all prefixes per method, with the
// trailing-slash redirect of a path that differs from a route only by a
// final "/". Built at start-up, read-only afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace captcha::http {

using Task = boost::asio::awaitable<void>;
/// A handler answers one request by filling exchange.response. It may
/// suspend (await outbound calls); it never blocks the thread.
using Handler = std::function<Task(Exchange&)>;

class Router {
 public:
  /// Registers `handler` for `method` and the full route path `path`. A path
  /// ending in "/*" is a catch-all: it matches every path that begins with
  /// the part before "*", and the rest (with a leading "/") is the route
  /// parameter.
  void add(std::string_view method, std::string path, Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // nullptr: no route
    std::string param;                 // the catch-all's rest, e.g. "/logos/a.png"
    bool redirect = false;             // the path differs only by a trailing "/"
    std::string redirect_path;         // the route's path to redirect to
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string path;  // for a catch-all, the prefix ending in "/"
    bool catch_all;
    Handler handler;
  };
  const Route* find(std::string_view method, std::string_view path, std::string* param) const;
  std::vector<Route> routes_;
};

}  // namespace captcha::http
