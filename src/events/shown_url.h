// The NATS URL as it may appear in log lines and error texts.
#pragma once

#include <string>
#include <string_view>

namespace captcha::events {

/// The `nats-url` value with the user information of each URL in it (user
/// name, password or token, and the "@" that ends them) left out; the
/// scheme, host, port, commas and blanks stay as configured. The user
/// information runs from the start of the authority (after "scheme://", or
/// the start of a URL written without a scheme) to the last "@" of that URL,
/// so that no part of a secret that holds "/" or "@" is ever shown.
std::string shownURL(std::string_view nats_url);

}  // namespace captcha::events
