#include "events/nats_events.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "events/shown_url.h"
#include "log/log.h"
#include "log/quote.h"

namespace captcha::events {

// One client connection. The client's own close flushes what is buffered,
// but while it waits for that flush it still accepts publishes, which may
// then be dropped although they reported success. So publishes and our close
// are ordered by a counter of publishes under way: once the close has begun,
// a publish fails as on a closed connection, and the close goes on only when
// every publish that began before it is in the buffer that it flushes.
class NatsEvents::Connection {
 public:
  Connection(natsConnection* nc, NatsLoop& loop)
      : nc_(nc), loop_(loop), full_(loop_.FullFlag(nc_)) {}
  ~Connection() {
    Close();
    loop_.Release(nc_);
    natsConnection_Destroy(nc_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  natsConnection* get() const { return nc_; }

  natsStatus Publish(const char* subject, const std::string& payload) {
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) return NATS_MAX_PAYLOAD;
    publishing_.fetch_add(1);
    natsStatus s = closing_.load() ? NATS_CONNECTION_CLOSED
                   // The server has not taken what waits for long: refused
                   // as the client refuses while it reconnects.
                   : full_->load(std::memory_order_relaxed)
                       ? NATS_INSUFFICIENT_BUFFER
                       : natsConnection_Publish(nc_, subject, payload.data(),
                                                static_cast<int>(payload.size()));
    publishing_.fetch_sub(1);
    return s;
  }

  void Close() {
    closing_.store(true);
    while (publishing_.load() != 0) std::this_thread::yield();
    natsConnection_Close(nc_);
  }

 private:
  natsConnection* const nc_;
  NatsLoop& loop_;
  const std::atomic<bool>* const full_;
  std::atomic<int> publishing_{0};
  std::atomic<bool> closing_{false};
};

// The wrapper events are published through: the connection, with the event
// encoder of captcha_log.h in front of it.
struct NatsEvents::EncodedConnection {
  std::shared_ptr<Connection> conn;
};

namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

// The server URLs of a `nats-url` value: separated by commas, with blanks
// around each ignored, empty entries skipped.
std::vector<std::string> splitServers(std::string_view urls) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t comma = urls.find(',');
    std::string_view one = urls.substr(0, comma);
    std::size_t b = one.find_first_not_of(kBlanks);
    if (b != std::string_view::npos) {
      std::size_t e = one.find_last_not_of(kBlanks);
      out.emplace_back(one.substr(b, e - b + 1));
    }
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  return out;
}

bool hasTLSScheme(const std::string& url) {
  if (url.size() < 6) return false;
  std::string scheme = url.substr(0, 6);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "tls://";
}

// An operating system error as Go words it ("no such file or directory").
std::string errnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

NatsError caFileError(std::string_view op, const std::string& path, int err) {
  return NatsError::Make(fmt::format("nats: error loading or parsing rootCA file: {} {}: {}", op,
                                     path, errnoText(err)),
                         NATS_SSL_ERROR);
}

NatsError caParseError(const std::string& path) {
  return NatsError::Make("nats: failed to parse root certificate from " + log::Quote(path),
                         NATS_SSL_ERROR);
}

// Reads the CA file; it must hold at least one PEM certificate.
std::expected<std::string, NatsError> readCAFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(caFileError("open", path, errno));
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(caFileError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (content.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::unexpected(caParseError(path));
  }
  return content;
}

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};

}  // namespace

NatsEvents::NatsEvents(const config::Options& options)
    : url_(options.nats_url),
      user_(options.nats_user),
      password_(options.nats_password),
      ca_file_(options.nats_ca),
      subject_(options.nats_captcha_queue),
      reconnect_after_(options.nats_reconnect_after),
      shown_url_(events::shownURL(options.nats_url)),
      unavailable_text_(fmt::format("nats at '{}' is not available", shown_url_)) {}

NatsEvents::~NatsEvents() { Stop(); }

std::expected<void, NatsError> NatsEvents::connectToNATS() {
  // The option list is built anew, and the CA file read anew, every time.
  natsConnection* raw = nullptr;
  NatsError failure = [&]() -> NatsError {
    natsOptions* raw_opts = nullptr;
    natsStatus s = natsOptions_Create(&raw_opts);
    if (s != NATS_OK) return NatsError::FromStatus(s);
    std::unique_ptr<natsOptions, OptionsDeleter> opts(raw_opts);

    std::vector<std::string> servers = splitServers(url_);
    if (servers.empty()) return NatsError::FromStatus(NATS_NO_SERVER);
    std::vector<const char*> list;
    bool secure = false;
    for (const std::string& server : servers) {
      list.push_back(server.c_str());
      // The client does not insist on TLS for a tls:// URL by itself.
      secure = secure || hasTLSScheme(server);
    }
    s = natsOptions_SetServers(opts.get(), list.data(), static_cast<int>(list.size()));
    if (s != NATS_OK) return NatsError::FromStatus(s);

    // User information in a URL takes precedence over these (the client's rule).
    if (!user_.empty() && !password_.empty()) {
      s = natsOptions_SetUserInfo(opts.get(), user_.c_str(), password_.c_str());
      if (s != NATS_OK) return NatsError::FromStatus(s);
    }
    std::string ca_pem;
    if (!ca_file_.empty()) {
      auto pem = readCAFile(ca_file_);
      if (!pem) return pem.error();
      ca_pem = std::move(*pem);
      secure = true;
    }
    if (secure) {
      // Server certificates are verified, host name included (the client's
      // default); the minimum protocol is TLS 1.2.
      s = natsOptions_SetSecure(opts.get(), true);
      if (s != NATS_OK) return NatsError::FromStatus(s);
    }
    if (!ca_pem.empty()) {
      s = natsOptions_SetCATrustedCertificates(opts.get(), ca_pem.c_str());
      if (s != NATS_OK) return caParseError(ca_file_);
    }
    // Plain connections are written by our loop. Over TLS the client waits
    // inside a write until the socket takes all of it, which on the loop
    // thread would hold up every publish behind a server that stops reading;
    // TLS connections keep the client's own threads.
    if (!secure) {
      s = loop_.Use(opts.get());
      if (s != NATS_OK) return NatsError::FromStatus(s);
    }
    s = natsConnection_Connect(&raw, opts.get());
    if (s != NATS_OK) {
      raw = nullptr;
      return NatsError::FromStatus(s);
    }
    return NatsError();
  }();

  std::shared_ptr<Connection> conn = raw ? std::make_shared<Connection>(raw, loop_) : nullptr;
  std::shared_ptr<Connection> replaced;
  {
    std::lock_guard lock(natsStateLock_);
    replaced = std::exchange(natsConnection_, conn);
  }
  // In the normal course the replaced connection is closed already; if not,
  // nothing publishes through it any more. It is released with its last
  // user.
  if (replaced) replaced->Close();
  replaced.reset();
  if (!conn) return std::unexpected(failure);

  // Wrapping fails when the connection closed in the meantime.
  std::shared_ptr<const EncodedConnection> encoded;
  if (!natsConnection_IsClosed(conn->get())) {
    encoded = std::make_shared<const EncodedConnection>(EncodedConnection{conn});
  }
  std::shared_ptr<const EncodedConnection> old_encoded;  // released after the lock
  {
    std::lock_guard lock(natsStateLock_);
    old_encoded = std::exchange(natsEncodedConnection_, encoded);
    if (encoded) {
      natsAvailable_ = true;
      natsUnavailableCount_ = 0;
    }
  }
  if (!encoded) {
    return std::unexpected(
        NatsError::Make("JSON-encoded NATS Connection: " + NatsError::ConnectionClosed().text()));
  }
  return {};
}

void NatsEvents::StartTasks() {
  watchdog_ = std::thread([this] { natsWatchdog(); });
  closer_ = std::thread([this] { reconnectToNATS(); });
}

void NatsEvents::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  natsErrorQueue_.Close();
  if (watchdog_.joinable()) watchdog_.join();
  if (closer_.joinable()) closer_.join();
}

bool NatsEvents::sleepUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(stop_mu_);
  return stop_cv_.wait_until(lock, deadline, [&] { return stopping_; });
}

std::expected<void, std::string> NatsEvents::logCaptchaCall(const CaptchaLog& record) {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<const EncodedConnection> encoded;
  bool available;
  {
    std::lock_guard lock(natsStateLock_);
    conn = natsConnection_;
    encoded = natsEncodedConnection_;
    available = natsAvailable_;
  }
  // No connection after a failed connect attempt: skipped without a word.
  if (!conn || !encoded) return {};

  if (!available) {
    std::int64_t refusals;
    {
      std::lock_guard lock(natsStateLock_);
      refusals = ++natsUnavailableCount_;
    }
    if (refusals % 100 == 0) log::Write(unavailable_text_ + "\n");
    return std::unexpected(unavailable_text_);
  }

  thread_local std::string payload;
  payload.clear();
  appendEventJSON(payload, record);
  natsStatus s = encoded->conn->Publish(subject_.c_str(), payload);
  if (payload.capacity() > 65536) std::string().swap(payload);
  if (s == NATS_OK) return {};

  NatsError error = NatsError::FromStatus(s);
  log::Printf("nats publish error: {}\n", error.text());
  if (error.isConnectionClosed()) {
    // Only the closing of the connection in use makes NATS unavailable; a
    // connection that a reconnect has replaced already changes nothing.
    std::lock_guard lock(natsStateLock_);
    if (natsEncodedConnection_ == encoded) natsAvailable_ = false;
  }
  // The flag is cleared before the hand-over, so the reconnect it leads to
  // always comes after the clearing.
  natsErrorQueue_.Offer(PublishFailure{error, encoded});
  return {};
}

void NatsEvents::natsWatchdog() {
  while (std::optional<PublishFailure> failure = natsErrorQueue_.Take())
    handleFailure(std::move(*failure));
}

void NatsEvents::handleFailure(PublishFailure failure) {
  for (;;) {
    // Sameness is identity: a repeat of one fixed condition is logged once
    // until another error comes in between.
    if (!(failure.error == last_logged_)) {
      log::Printf("nats error: {}\n", failure.error.text());
      last_logged_ = failure.error;
    }
    if (!failure.error.isConnectionClosed()) return;
    {
      std::lock_guard lock(natsStateLock_);
      // A closed connection that a reconnect has replaced already needs
      // nothing more.
      if (failure.via.get() != static_cast<const void*>(natsEncodedConnection_.get())) return;
    }
    natsErrorQueue_.BeginReconnect();
    for (;;) {
      log::Printf("Reconnecting to NATS at {}\n", shown_url_);
      if (connectToNATS()) break;  // the error of a failed attempt is not logged
      if (sleepUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
        natsErrorQueue_.EndReconnect();
        return;
      }
    }
    std::optional<PublishFailure> aside = natsErrorQueue_.EndReconnect();
    if (!aside) return;
    failure = std::move(*aside);
  }
}

void NatsEvents::reconnectToNATS() {
  if (reconnect_after_ <= std::chrono::nanoseconds::zero()) return;
  const auto period =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(reconnect_after_);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (sleepUntil(next)) return;
    closeCurrentConnection();
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (next <= now) {
      // Ticks fell due while the close ran: one waits, the others are dropped.
      next += (now - next) / period * period;
    }
  }
}

void NatsEvents::closeCurrentConnection() {
  std::shared_ptr<const EncodedConnection> encoded;
  {
    std::lock_guard lock(natsStateLock_);
    encoded = natsEncodedConnection_;
  }
  if (encoded && encoded->conn) encoded->conn->Close();
}

bool NatsEvents::available() const {
  std::lock_guard lock(natsStateLock_);
  return natsAvailable_;
}

std::int64_t NatsEvents::unavailableCount() const {
  std::lock_guard lock(natsStateLock_);
  return natsUnavailableCount_;
}

std::string NatsEvents::connectedURL() const {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(natsStateLock_);
    conn = natsConnection_;
  }
  if (!conn) return {};
  char buf[1024];
  if (natsConnection_GetConnectedUrl(conn->get(), buf, sizeof buf) != NATS_OK) return {};
  return events::shownURL(buf);  // the client's text keeps user information
}

}  // namespace captcha::events
