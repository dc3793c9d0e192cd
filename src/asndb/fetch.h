// The narrow interface through which the import reaches the download server.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace captcha::asndb {

/// The answer to one GET: the status code and the whole body.
struct FetchAnswer {
  int status = 0;
  std::string body;
};

/// Sends a plain GET for `url` (no extra headers, redirects followed) and
/// returns the answer, or the transport or read error's text. The import
/// calls it from a background thread, never from an I/O thread, and waits
/// for the answer; it may be called from several threads at once.
using Fetch = std::function<std::expected<FetchAnswer, std::string>(const std::string& url)>;

}  // namespace captcha::asndb
