// Static files from one directory: no listings, nothing outside the
// directory, conditional and range requests.
#pragma once

#include <string>

#include "http/message.h"

namespace captcha::http {

class StaticFiles {
 public:
  /// Serves files below `root` (a directory path).
  explicit StaticFiles(std::string root) : root_(std::move(root)) {}

  /// Answers a GET or HEAD for the file named by exchange.route_param
  /// ("/logos/a.png"), which is cleaned first so it cannot leave the root:
  /// 404 with an empty body when nothing of that name can be opened; a
  /// regular file with its content type, Last-Modified, conditional and
  /// range handling; a directory is redirected to its path with "/", serves
  /// its index.html, or answers 404 — it is never listed. Reads run inline.
  void serve(Exchange& exchange) const;

 private:
  std::string root_;
};

}  // namespace captcha::http
