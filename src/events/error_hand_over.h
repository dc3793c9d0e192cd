// The hand-over of publish errors from the request threads to the watchdog.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "events/nats_error.h"

namespace captcha::events {

/// One publish error and the connection it came from (by identity only).
struct PublishFailure {
  NatsError error;
  std::shared_ptr<const void> via;
};

/// Hand-over that never blocks the sender. While the watchdog is not
/// reconnecting, every error handed over reaches it, in order (a burst beyond
/// kCapacity drops errors other than connection-closed, which the sender has
/// logged already). While it reconnects, errors are not taken: they are
/// dropped, except that the latest connection-closed error is kept aside and
/// delivered once the reconnect is over, so that a connection that was
/// closed right after the reconnect made it is never left unrepaired.
/// Thread-safe.
class ErrorHandOver {
 public:
  static constexpr std::size_t kCapacity = 64;

  /// Never blocks. Returns true when the error will reach the watchdog.
  bool Offer(PublishFailure failure);

  /// Waits for the next error; nullopt once Close() was called.
  std::optional<PublishFailure> Take();

  /// Marks the start of a reconnect: from now on errors are not taken.
  void BeginReconnect();

  /// Marks its end; returns the connection-closed error kept aside while it
  /// ran, if any, which the caller handles next.
  std::optional<PublishFailure> EndReconnect();

  /// Wakes Take() for good; later offers are dropped.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  // Guarded by mu_.
  std::deque<PublishFailure> queue_;
  std::optional<PublishFailure> closed_aside_;
  bool reconnecting_ = false;
  bool closed_ = false;
};

}  // namespace captcha::events
