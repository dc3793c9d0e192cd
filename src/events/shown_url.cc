#include "events/shown_url.h"

namespace captcha::events {

namespace {

void appendShown(std::string& out, std::string_view url) {
  std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) {
    out.append(url);
    return;
  }
  std::size_t authority = url.find("://");
  // A "://" after the '@' is no scheme; then only leading whitespace is kept before the host.
  if (authority != std::string_view::npos && authority < at) {
    authority += 3;
  } else {
    authority = url.find_first_not_of(" \t\n\r\v\f");  // a URL without a scheme
  }
  out.append(url.substr(0, authority));
  out.append(url.substr(at + 1));
}

}  // namespace

std::string shownURL(std::string_view nats_url) {
  std::string out;
  out.reserve(nats_url.size());
  for (;;) {
    // Commas are copied back, so the entries keep their order and count.
    std::size_t comma = nats_url.find(',');
    appendShown(out, nats_url.substr(0, comma));
    if (comma == std::string_view::npos) break;
    out.push_back(',');
    nats_url.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace captcha::events
