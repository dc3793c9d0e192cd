// What the handlers share: built by main during start-up, read-only while
// serving, handed to the handlers by reference.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "events/events.h"
#include "http/client.h"
#include "http/message.h"
#include "render/html_render.h"

namespace captcha::gate {

struct App {
  const config::Options& options;
  http::HttpClient& client;
  events::EventSink& events;
  /// The verification endpoint (setting RECAPTCHA_VERIFY_URL).
  std::string verify_url = "https://www.google.com/recaptcha/api/siteverify";
  /// The logo names, in byte order (loadLogoNames).
  std::vector<std::string> logo_names;
  /// The page templates.
  const render::HTMLRender* pages = nullptr;
  /// The locale the locale middleware chose for a request ("" before it ran).
  std::function<std::string(const http::Exchange&)> locale_of;
  /// Translates an id with the request's own translate function.
  std::function<std::string(const http::Exchange&, std::string_view id)> translate;
};

}  // namespace captcha::gate
