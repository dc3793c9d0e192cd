// What the handlers share: built by main during start-up, read-only while
// serving, handed to the handlers by reference.
#pragma once

#include <string>

#include "config/options.h"
#include "events/events.h"
#include "http/client.h"

namespace captcha::gate {

struct App {
  const config::Options& options;
  http::HttpClient& client;
  events::EventSink& events;
  /// The verification endpoint (setting RECAPTCHA_VERIFY_URL).
  std::string verify_url = "https://www.google.com/recaptcha/api/siteverify";
};

}  // namespace captcha::gate
