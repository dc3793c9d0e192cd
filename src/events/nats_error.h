// Error values of the NATS layer, with the texts the service shows for them.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>
#include <string_view>

namespace captcha::events {

/// An error value with identity. Each fixed condition of the client (the
/// connection is closed, the outbound buffer is full, the payload is over the
/// server's limit, the subject is invalid, no server could be reached, TLS is
/// wanted but not offered) is one shared value, so a repeat of the condition
/// compares equal; every other error (a failed write, a refused handshake) is
/// a value of its own even when its text equals another's.
/// Cheap to copy; safe to share between threads.
class NatsError {
 public:
  /// No error; compares equal only to another empty value.
  NatsError() = default;

  /// The error for a failed client call with status `s`. Call it right after
  /// the failing call on the same thread: for conditions without a fixed
  /// text it reads the client's thread-local last error.
  static NatsError FromStatus(natsStatus s);

  /// A new error value (its own identity) with the given text.
  static NatsError Make(std::string text, natsStatus s = NATS_ERR);

  /// The shared connection-closed error, text "nats: connection closed".
  static NatsError ConnectionClosed();

  bool empty() const { return rep_ == nullptr; }
  const std::string& text() const;
  natsStatus status() const;
  bool isConnectionClosed() const { return rep_ != nullptr && rep_ == ConnectionClosed().rep_; }

  /// Identity, not text.
  friend bool operator==(const NatsError& a, const NatsError& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    natsStatus status;
    std::string text;
  };
  explicit NatsError(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static NatsError shared(natsStatus s, const char* text);

  std::shared_ptr<const Rep> rep_;
};

/// The client's thread-local last error text without its "(file.c:123): "
/// origin, or the status's generic text when there is none.
std::string lastClientErrorText(natsStatus s);

}  // namespace captcha::events
