// The service's 26 options and the directories derived from them. One value
// is built at start-up by resolveOptions() and is read-only afterwards; it is
// shared by const reference without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace captcha::config {

/// A signed span of nanoseconds, like the durations operators write (20m0s).
using Duration = std::chrono::nanoseconds;

/// Google's published test site key: every answer passes with it, so that a
/// fresh install shows a working widget. Production needs the operator's own.
inline constexpr const char* kDefaultRecaptchaKey = "6LeIxAcTAAAAAJcZVRqyHh71UMIEGNQ_MXjiZKhI";

struct Options {
  std::string base_dir = "./";
  std::string default_locale = "en";
  std::string listen = "127.0.0.1";
  std::string port = "8080";
  std::string recaptcha_secret;
  std::string recaptcha_key = kDefaultRecaptchaKey;
  std::string redis_host = "127.0.0.1";  // accepted, unused
  std::int64_t redis_port = 6379;        // accepted, unused
  std::string cookie_name = "qvn";
  std::string cookie_key;
  std::string checksum_secret;
  std::string session_secret;  // accepted, unused
  Duration human_ttl = std::chrono::minutes(20);
  std::string url_prefix;
  std::string ip_header;
  bool ignore_private_ips = true;  // accepted, unused
  std::string nats_url;
  std::string nats_user;
  std::string nats_password;
  std::string nats_ca;
  std::string nats_captcha_queue = "captcha";
  std::string nats_captcha_ok_queue = "captchaok";  // accepted, unused
  Duration nats_reconnect_after{0};
  std::string ignore_asns;
  bool trace = false;
  bool version = false;

  // Derived directories: base_dir joined with "assets", "locales" and
  // "templates", lexically cleaned.
  std::string assets_dir;
  std::string locales_dir;
  std::string templates_dir;
};

}  // namespace captcha::config
