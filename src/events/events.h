// Event publishing: the interface the handlers publish through, and the NATS
// start of the start-up sequence that makes it.
//
//   auto events = captcha::events::startNATS(options);
//   if (!events) { captcha::log::Write(events.error()); return 1; }
//   ... (*events)->logCaptchaCall(record);  // from any request task
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "config/options.h"
#include "events/captcha_log.h"

namespace captcha::events {

/// Where the handlers send their events. Implementations are safe to call
/// from many threads at once; a sink must outlive every call made through it.
class EventSink {
 public:
  virtual ~EventSink();

  /// Publishes one event, fire and forget: it never waits for the receiver
  /// and never blocks on a failed publish. Returns the not-available error
  /// ("nats at '<url>' is not available") while the connection is being
  /// replaced; in every other case, a failed publish included, none. The
  /// callers ignore the result.
  virtual std::expected<void, std::string> logCaptchaCall(const CaptchaLog& record) = 0;
};

/// The sink when NATS is not configured: publishes nothing, logs nothing.
class NoEventSink final : public EventSink {
 public:
  std::expected<void, std::string> logCaptchaCall(const CaptchaLog& record) override;
};

/// The NATS start of start-up. With `nats-url` empty it returns a
/// NoEventSink and logs nothing. Otherwise it logs "connecting to NATS at
/// <url>" (user information left out), connects, and starts the watchdog and
/// then the periodic closer threads; the returned sink owns them and stops
/// and joins them when destroyed. When the first connect fails it returns
/// the fatal text "failed to connect to NATS at <url>: <error>\n", which the
/// caller logs before it ends the process with exit status 1.
/// `options` is copied; it need not outlive the sink.
std::expected<std::unique_ptr<EventSink>, std::string> startNATS(const config::Options& options);

}  // namespace captcha::events
