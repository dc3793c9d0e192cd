/*
 * Chooses the event sink at start-up: a sink that publishes nothing when no NATS URL is
 * configured, otherwise a NATS sink that must connect once before its background threads start.
 */
#include "events/events.h"

#include <fmt/format.h>

#include "events/nats_events.h"
#include "log/log.h"

namespace captcha::events {

EventSink::~EventSink() = default;

std::expected<void, std::string> NoEventSink::logCaptchaCall(const CaptchaLog&) { return {}; }

std::expected<std::unique_ptr<EventSink>, std::string> startNATS(const config::Options& options) {
  if (options.nats_url.empty()) return std::make_unique<NoEventSink>();
  auto sink = std::make_unique<NatsEvents>(options);
  log::Printf("connecting to NATS at {}\n", sink->shownURL());
  if (auto connected = sink->connectToNATS(); !connected) {
    return std::unexpected(fmt::format("failed to connect to NATS at {}: {}\n", sink->shownURL(),
                                       connected.error().text()));
  }
  // Threads start only after a successful connect; on failure the sink is destroyed with no
  // threads to join.
  sink->StartTasks();
  return std::unique_ptr<EventSink>(std::move(sink));
}

}  // namespace captcha::events
