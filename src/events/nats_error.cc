#include "events/nats_error.h"

namespace captcha::events {

NatsError NatsError::shared(natsStatus s, const char* text) {
  return NatsError(std::make_shared<const Rep>(Rep{s, text}));
}

NatsError NatsError::ConnectionClosed() {
  static const NatsError e = shared(NATS_CONNECTION_CLOSED, "nats: connection closed");
  return e;
}

NatsError NatsError::Make(std::string text, natsStatus s) {
  return NatsError(std::make_shared<const Rep>(Rep{s, std::move(text)}));
}

NatsError NatsError::FromStatus(natsStatus s) {
  // The fixed conditions, each one shared value with the text operators and
  // peers know from the NATS clients, whatever this client's own wording.
  static const NatsError buffer =
      shared(NATS_INSUFFICIENT_BUFFER, "nats: outbound buffer limit exceeded");
  static const NatsError payload = shared(NATS_MAX_PAYLOAD, "nats: maximum payload exceeded");
  static const NatsError subject = shared(NATS_INVALID_SUBJECT, "nats: invalid subject");
  static const NatsError no_servers =
      shared(NATS_NO_SERVER, "nats: no servers available for connection");
  static const NatsError not_secure =
      shared(NATS_SECURE_CONNECTION_WANTED, "nats: secure connection not available");
  switch (s) {
    case NATS_CONNECTION_CLOSED:
      return ConnectionClosed();
    case NATS_INSUFFICIENT_BUFFER:
      return buffer;
    case NATS_MAX_PAYLOAD:
      return payload;
    case NATS_INVALID_SUBJECT:
      return subject;
    case NATS_NO_SERVER:
      return no_servers;
    case NATS_SECURE_CONNECTION_WANTED:
      return not_secure;
    default:
      break;
  }
  // A refused handshake carries the server's own text ("Authorization
  // Violation"); other failures carry the client's description.
  return Make("nats: " + lastClientErrorText(s), s);
}

const std::string& NatsError::text() const {
  static const std::string none;
  return rep_ ? rep_->text : none;
}

natsStatus NatsError::status() const { return rep_ ? rep_->status : NATS_OK; }

std::string lastClientErrorText(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text == nullptr || last != s || *text == '\0') return natsStatus_GetText(s);
  std::string_view t = text;
  // The client prefixes its texts with their origin: "(conn.c:1905): ".
  if (t.starts_with('(')) {
    std::size_t end = t.find("): ");
    if (end != std::string_view::npos) t.remove_prefix(end + 3);
  }
  return std::string(t);
}

}  // namespace captcha::events
