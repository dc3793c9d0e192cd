// natscount: counts the messages that arrive on one NATS subject, for the
// event benchmark.
//
//   natscount <url> <subject>
//
// Prints "ready" once the subscription is in place at the server. On SIGTERM
// or SIGINT it waits until no message has arrived for half a second (at most
// 10 s), prints the number of messages received and exits with status 0.
// Exits with status 1 and a message on standard error when it cannot
// subscribe.
#include <nats/nats.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

std::atomic<std::int64_t> received{0};

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void*) {
  received.fetch_add(1, std::memory_order_relaxed);
  natsMsg_Destroy(msg);
}

int fail(const char* what, natsStatus s) {
  std::fprintf(stderr, "natscount: %s: %s\n", what, natsStatus_GetText(s));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: natscount <url> <subject>\n");
    return 2;
  }
  // Block the stop signals in every thread (the client's threads inherit the
  // mask); the main thread takes them with sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, argv[1]);
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s != NATS_OK) return fail("connect", s);
  s = natsConnection_Subscribe(&sub, nc, argv[2], onMessage, nullptr);
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, -1, -1);
  if (s == NATS_OK) s = natsConnection_Flush(nc);
  if (s != NATS_OK) return fail("subscribe", s);
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);

  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(10);
  std::int64_t last = -1;
  while (steady_clock::now() < deadline) {
    const std::int64_t now = received.load();
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(milliseconds(500));
  }
  int64_t dropped = 0;
  natsSubscription_GetDropped(sub, &dropped);
  std::printf("%lld\n", static_cast<long long>(received.load()));
  if (dropped != 0)
    std::fprintf(stderr, "natscount: %lld messages dropped\n", static_cast<long long>(dropped));
  std::fflush(stdout);

  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  nats_Close();
  return 0;
}
