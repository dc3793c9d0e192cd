/*
 * Runs libcurl's multi interface on a Boost.Asio strand. fetch and fetchSync wrap a request in a
 * Transfer and post it to start, which adds an easy handle to the multi handle. curl then calls
 * onSocket to name the sockets to watch and onTimer to set its deadlines. asio waits on both, and
 * ready or the timer handler passes each event back to curl_multi_socket_action; drain then
 * completes finished transfers through their done callback. Socket waits hold a shared_ptr to
 * Impl, so the Impl outlives the HttpClient while one is pending.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <unordered_map>

namespace captcha::http {

namespace asio = boost::asio;

namespace {

std::string methodWord(const std::string& method) {
  // "POST" -> "Post", as the error texts name the request.
  std::string out = method;
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(out[i]));
  return out;
}

}  // namespace

// All curl state is touched only on `strand`.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~Impl() {
    for (auto& [s, w] : watches) {
      boost::system::error_code ec;
      w->descriptor.cancel(ec);
      // cancel ends any pending waits with operation_aborted. release then hands the descriptor
      // back without closing it, because curl closes its own sockets.
      w->descriptor.release();
    }
    curl_multi_cleanup(multi);
  }

  // Owns one easy handle and its header list. curl keeps pointers to the Transfer and to its error
  // buffer; these stay valid because the object stays on the heap behind a unique_ptr and only the
  // pointer moves.
  struct Transfer {
    CURL* easy = nullptr;
    ClientRequest request;
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    std::function<void(ClientResult)> done;
    ~Transfer() {
      if (easy) curl_easy_cleanup(easy);
      if (headers) curl_slist_free_all(headers);
    }
  };

  // One socket that curl asked us to watch.
  struct Watch {
    explicit Watch(asio::strand<asio::io_context::executor_type>& s, curl_socket_t fd)
        : descriptor(s, fd) {}
    asio::posix::stream_descriptor descriptor;
    // wanted is the last CURL_POLL_* mask curl gave for this socket. reading and writing mark a
    // pending wait of each kind, so arm never starts a second one.
    int wanted = 0;
    bool reading = false, writing = false;
  };

  static std::size_t onData(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    // Returning fewer bytes than given makes curl fail the transfer with CURLE_WRITE_ERROR, which
    // drain reports as the size limit. With max_body 1048576 and 1048000 bytes already held, a
    // 1000-byte chunk is refused.
    if (t->request.max_body && t->body.size() + bytes > t->request.max_body) return 0;
    t->body.append(data, bytes);
    return bytes;
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->watches.find(s); it != self->watches.end()) {
        boost::system::error_code ec;
        it->second->descriptor.cancel(ec);
        it->second->descriptor.release();  // curl owns and closes the descriptor
        self->watches.erase(it);
      }
      return 0;
    }
    auto& w = self->watches[s];
    if (!w) w = std::make_shared<Watch>(self->strand, s);
    w->wanted = what;
    self->arm(s, w);
    return 0;
  }

  static int onTimer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      // A negative timeout means curl wants no timer at all.
      self->timer.cancel();
      return 0;
    }
    // Never drive curl from inside its own callback: schedule it.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    // The handler holds only a weak pointer, so a pending timer does not keep the Impl alive.
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      auto me = weak.lock();
      if (ec || !me) return;
      int running = 0;
      curl_multi_socket_action(me->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      me->drain();
    });
    return 0;
  }

  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, s, w, self = shared_from_this()](boost::system::error_code ec) {
                                 w->reading = false;
                                 ready(s, w, ec, CURL_CSELECT_IN, CURL_POLL_IN);
                               });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                               [this, s, w, self = shared_from_this()](boost::system::error_code ec) {
                                 w->writing = false;
                                 ready(s, w, ec, CURL_CSELECT_OUT, CURL_POLL_OUT);
                               });
    }
  }

  void ready(curl_socket_t s, const std::shared_ptr<Watch>& w, boost::system::error_code ec,
             int select, int poll) {
    // Waits cancelled at removal or at teardown end here without touching curl.
    if (ec == asio::error::operation_aborted) return;
    // Descriptors are reused: act only for the watch still mapped.
    auto it = watches.find(s);
    // The event is also skipped when curl no longer wants this direction on the socket.
    if (it == watches.end() || it->second != w || !(w->wanted & poll)) return;
    int running = 0;
    curl_multi_socket_action(multi, s, ec ? CURL_CSELECT_ERR : select, &running);
    drain();
    it = watches.find(s);
    // async_wait fires only once, so the watch is armed again if curl kept it; socket_action may
    // have removed or replaced it through onSocket.
    if (it != watches.end() && it->second == w) arm(s, w);
  }

  // Completes every finished transfer.
  void drain() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      Transfer* raw = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
      // The handle leaves the multi handle before the Transfer is destroyed at the end of this
      // iteration, and with it the curl_easy_cleanup call.
      curl_multi_remove_handle(multi, easy);
      auto it = transfers.find(raw);
      if (it == transfers.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      transfers.erase(it);
      if (rc != CURLE_OK) {
        std::string why = t->error[0] ? t->error : curl_easy_strerror(rc);
        if (rc == CURLE_WRITE_ERROR && t->request.max_body) {
          why = fmt::format("answer larger than {} bytes", t->request.max_body);
        }
        t->done(std::unexpected(
            fmt::format("{} \"{}\": {}", methodWord(t->request.method), t->request.url, why)));
      } else {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // Any HTTP status counts as an answer; only transport failures become errors.
        t->done(ClientResponse{static_cast<int>(status), std::move(t->body)});
      }
    }
  }

  // Runs on the strand.
  void start(std::unique_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    t->easy = e;
    const ClientRequest& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // NOSIGNAL keeps curl from using signals for its timeouts, which a multi-threaded process
    // needs.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // An empty string asks curl to offer every encoding it supports and to decode the answer.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (r.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connect_timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    }
    if (r.method == "POST") {
      // The size is set before COPYPOSTFIELDS, so curl copies exactly that many bytes instead of
      // measuring the string.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
      if (!r.content_type.empty()) {
        t->headers = curl_slist_append(nullptr, ("Content-Type: " + r.content_type).c_str());
      }
      // No "Expect: 100-continue" round trip.
      t->headers = curl_slist_append(t->headers, "Expect:");
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    }
    Transfer* key = t.get();
    // The Transfer is in the map before curl sees the handle. If adding fails, it is taken out
    // again and completed with an error, so the caller still gets an answer.
    transfers.emplace(key, std::move(t));
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      auto it = transfers.find(key);
      std::unique_ptr<Transfer> failed = std::move(it->second);
      transfers.erase(it);
      failed->done(std::unexpected(fmt::format("{} \"{}\": cannot start the transfer",
                                               methodWord(failed->request.method),
                                               failed->request.url)));
    }
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  // Keyed by the same pointer that is stored as CURLINFO_PRIVATE, which drain uses to find the
  // owner.
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> transfers;
};

HttpClient::HttpClient(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

HttpClient::~HttpClient() {
  // Tear down on the strand's thread only if the loop still runs; at exit
  // the loop is stopped and no callback can race with this.
}

asio::awaitable<ClientResult> HttpClient::fetch(ClientRequest request) {
  // Not a coroutine itself: the request is moved straight into the transfer,
  // never kept in a coroutine frame.
  auto t = std::make_unique<Impl::Transfer>();
  t->request = std::move(request);
  return asio::async_initiate<decltype(asio::use_awaitable), void(ClientResult)>(
      [impl = impl_](auto handler, std::unique_ptr<Impl::Transfer> t) {
        // The handler is move-only; share it so a std::function can hold it.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        t->done = [shared](ClientResult result) {
          // done runs on the strand inside drain. Posting to the handler's associated executor
          // makes the coroutine resume on its own executor instead.
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, result = std::move(result)]() mutable {
            (*shared)(std::move(result));
          });
        };
        asio::post(impl->strand, [impl, t = std::move(t)]() mutable { impl->start(std::move(t)); });
      },
      asio::use_awaitable, std::move(t));
}

ClientResult HttpClient::fetchSync(ClientRequest request) {
  auto promise = std::make_shared<std::promise<ClientResult>>();
  auto future = promise->get_future();
  auto t = std::make_unique<Impl::Transfer>();
  t->request = std::move(request);
  t->done = [promise](ClientResult result) { promise->set_value(std::move(result)); };
  auto impl = impl_;
  // done fills the promise on the strand, so future.get returns once drain has completed the
  // transfer.
  asio::post(impl->strand, [impl, t = std::move(t)]() mutable { impl->start(std::move(t)); });
  return future.get();
}

}  // namespace captcha::http
