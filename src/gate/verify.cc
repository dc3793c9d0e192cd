/*
 * Handles the verification POST. okPost sends the widget answer and the secret as a form to
 * app.verify_url, and judgeVerification turns the JSON answer into either an error message or
 * success. On success okPost publishes the "solved" event, sets the human cookie and replies with
 * the expiry. unixSeconds and formatRFC3339Nano supply the event timestamps and the reply's
 * "expires" text.
 */
#include "gate/verify.h"

#include <boost/json/stream_parser.hpp>

#include <fmt/format.h>

#include <ctime>

#include "gate/client_ip.h"
#include "gate/cookie.h"
#include "http/engine.h"
#include "log/log.h"
#include "net/escape.h"

namespace captcha::gate {

using Clock = std::chrono::system_clock;

std::int64_t unixSeconds(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  // Division truncates toward zero, so a negative remainder means the time lies before the whole
  // second: -1.5 s gives -1 with remainder -500000000, corrected to -2.
  if (ns % 1'000'000'000 < 0) --s;
  return s;
}

std::string formatRFC3339Nano(Clock::time_point t) {
  const auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = unixSeconds(t);
  // Because secs is floored, nanos always lies between 0 and 999999999, also for times before
  // 1970.
  const std::int64_t nanos = ns_total - secs * 1'000'000'000;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    const long a = offset < 0 ? -offset : offset;
    // tm_gmtoff is seconds east of UTC. For -12600, a = 12600, which is 3 hours and 210 % 60 = 30
    // minutes, giving "-03:30".
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

std::string judgeVerification(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value and ignores what follows, so a valid object
  // with trailing text still counts. finish matters only when the body ended inside a value, as an
  // empty body does.
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return "json error";
  const boost::json::value document = parser.release();
  // A literal null is answered like a failed check, not like a parse error.
  if (document.is_null()) return "recaptcha no success";
  if (!document.is_object()) return "json error";
  const boost::json::value* success = document.as_object().if_contains("success");
  if (success == nullptr || !success->is_bool() || !success->get_bool()) {
    return "recaptcha no success";
  }
  return "";
}

http::Task okPost(const App& app, http::Exchange& x) {
  const config::Options& options = app.options;
  const net::Address client = determineIP(x, options);
  const std::string referer(x.postForm("referer"));
  const std::string answer(x.postForm("g-captcha-response"));

  http::ClientRequest request;
  request.method = "POST";
  request.url = app.verify_url;
  request.content_type = "application/x-www-form-urlencoded";
  request.body = "response=" + net::queryEscape(answer) + "&secret=" + net::queryEscape(options.recaptcha_secret);
  request.connect_timeout = std::chrono::seconds(5);
  request.timeout = std::chrono::seconds(10);
  request.max_body = 1 << 20;
  const http::ClientResult verified = co_await app.client.fetch(std::move(request));
  if (!verified) {
    log::Printf("siteverify error: {}\n", verified.error());
    http::renderJSON(x.response, 200, {{"message", "recaptcha api error"}, {"status", "error"}});
    co_return;
  }
  // Only the body is judged; the HTTP status of the verification answer is not looked at.
  if (std::string failure = judgeVerification(verified->body); !failure.empty()) {
    http::renderJSON(x.response, 200, {{"message", failure}, {"status", "error"}});
    co_return;
  }

  const std::optional<std::string> domain = cookieDomain(referer);
  // The cookie and the event use the expiry from reading 1, while the reply's "expires" text comes
  // from reading 4, so it can be slightly later.
  const auto ttl = std::chrono::duration_cast<Clock::duration>(options.human_ttl);
  const std::int64_t expiry = unixSeconds(Clock::now() + ttl);  // clock reading 1
  const std::string client_text = client.String();
  events::CaptchaLog event;
  event.IP = client_text;
  event.ExpiresAt = expiry;
  event.CreatedAt = unixSeconds(Clock::now());  // clock reading 2
  event.Status = "solved";
  event.URL = referer;
  (void)app.events.logCaptchaCall(event);

  setHumanCookie(x.response, options, CookieInput{client_text, expiry, referer}, domain,
                 unixSeconds(Clock::now()));  // clock reading 3
  http::renderJSON(x.response, 200,
                   {{"expires", formatRFC3339Nano(Clock::now() + ttl)}, {"status", "ok"}});  // reading 4
}

}  // namespace captcha::gate
