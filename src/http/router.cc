/*
 * Routes are kept in registration order and matched by exact method and path, or by path prefix
 * for catch-alls. A failed match retries once with the trailing slash toggled, to offer a
 * redirect.
 */
#include "http/router.h"

namespace captcha::http {

void Router::add(std::string_view method, std::string path, Handler handler) {
  bool catch_all = false;
  if (path.size() >= 2 && path.ends_with("/*")) {
    path.pop_back();
    catch_all = true;
  }
  routes_.push_back({std::string(method), std::move(path), catch_all, std::move(handler)});
}

const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  std::string* param) const {
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    if (r.catch_all) {
      if (path.starts_with(r.path)) {
        if (param) param->assign(path.substr(r.path.size() - 1));
        return &r;
      }
    } else if (r.path == path) {
      return &r;
    }
  }
  return nullptr;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  if (const Route* r = find(method, path, &m.param)) {
    m.handler = &r->handler;
    return m;
  }
  // CONNECT targets and the root are never redirected.
  if (method == "CONNECT" || path == "/") return m;
  // A path that differs only by a trailing "/" is redirected to the route.
  std::string other;
  if (path.ends_with('/')) {
    other = path.substr(0, path.size() - 1);
  } else {
    other = std::string(path) + "/";
  }
  // For example, "/static" finds the catch-all "/static/", so it is redirected there.
  if (find(method, other, nullptr) != nullptr) {
    m.redirect = true;
    m.redirect_path = std::move(other);
  }
  return m;
}

}  // namespace captcha::http
