// Publishing events over one supervised NATS connection.
//
// Recovery has two layers. The NATS client reconnects by itself after a lost
// link and keeps the same connection object. This class builds a new
// connection only after the old one was closed for good (the client gave up,
// the server ended it, or the periodic closer closed it), and only once a
// publish has failed because of it: the publishing thread hands the error to
// the watchdog, which reconnects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/options.h"
#include "events/error_hand_over.h"
#include "events/events.h"
#include "events/nats_error.h"
#include "events/nats_loop.h"

namespace captcha::events {

class NatsEvents final : public EventSink {
 public:
  /// Copies the NATS options; connects nothing yet. `nats_url` must not be
  /// empty.
  explicit NatsEvents(const config::Options& options);

  /// Stops and joins the threads, then releases the connections.
  ~NatsEvents() override;

  NatsEvents(const NatsEvents&) = delete;
  NatsEvents& operator=(const NatsEvents&) = delete;

  /// Makes a new connection and stores it in the connection state. The CA
  /// file is read anew at every call. On failure the error is the client's
  /// (with the service's texts), or "JSON-encoded NATS Connection: <error>"
  /// when the connection closed before it could be wrapped. The connection
  /// that was current before is closed and released once nothing uses it.
  std::expected<void, NatsError> connectToNATS();

  /// Starts the watchdog and then the periodic closer. Call once, after the
  /// first successful connectToNATS().
  void StartTasks();

  /// Stops both threads and joins them; idempotent. A connect attempt that is
  /// under way is finished first (at most the client's connect timeout per
  /// server).
  void Stop();

  std::expected<void, std::string> logCaptchaCall(const CaptchaLog& record) override;

  /// What one tick of the periodic closer does: closes the current
  /// connection, if there is one. Nothing else changes; the next publish
  /// notices.
  void closeCurrentConnection();

  /// Read-outs of the connection state, for operators' tools and tests.
  bool available() const;
  std::int64_t unavailableCount() const;
  /// The URL of the server the current connection is connected to, or empty.
  std::string connectedURL() const;

  /// The configured URL with user information left out.
  const std::string& shownURL() const { return shown_url_; }

 private:
  class Connection;          // owns one client connection
  struct EncodedConnection;  // what events are published through

  void natsWatchdog();
  void reconnectToNATS();
  // Handles one error taken by the watchdog; reconnects when it reports that
  // the current connection is closed.
  void handleFailure(PublishFailure failure);
  // Sleeps until `deadline` or Stop(); true when stopping.
  bool sleepUntil(std::chrono::steady_clock::time_point deadline);

  // Constant after construction.
  const std::string url_;
  const std::string user_;
  const std::string password_;
  const std::string ca_file_;
  const std::string subject_;
  const std::chrono::nanoseconds reconnect_after_;
  const std::string shown_url_;
  const std::string unavailable_text_;

  // Carries the socket I/O of every connection below; declared before them,
  // so that it outlives them.
  NatsLoop loop_;

  // The connection state, guarded by natsStateLock_. The lock is held only to
  // read or write these values: never across a connect, publish, close, sleep
  // or hand-over. Readers copy a handle under the lock and use the copy.
  mutable std::mutex natsStateLock_;
  std::shared_ptr<Connection> natsConnection_;
  std::shared_ptr<const EncodedConnection> natsEncodedConnection_;
  bool natsAvailable_ = false;
  std::int64_t natsUnavailableCount_ = 0;

  ErrorHandOver natsErrorQueue_;  // thread-safe on its own

  NatsError last_logged_;  // the watchdog's own

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread watchdog_;
  std::thread closer_;
};

}  // namespace captcha::events
