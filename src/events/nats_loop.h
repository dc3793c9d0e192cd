// The event loop that carries the NATS client's socket I/O.
//
// With its own threads the client writes what request threads publish about
// once a millisecond, and holds the connection's lock while it writes. Under
// load that costs the service its speed three ways: request threads wait for
// that lock, and the server and every subscriber wake a thousand times a
// second. Attached to this loop instead, the client only buffers what is
// published and tells the loop that it has something to write; the loop
// writes it a few milliseconds later, in one block, from its own thread. It
// also reads what the server sends (pings, errors, server lists) as soon as
// it arrives. The client keeps everything else: connecting, its own
// reconnects, pings and closing.
//
// One loop serves every connection of the process. Its hooks are called by
// the client's threads with the connection's lock held, so they only record
// what is asked and wake the loop; the loop calls into the client without
// holding its own lock.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace captcha::events {

class NatsLoop {
 public:
  /// How long written events may wait in the client's buffer: at most this
  /// long after the client asked for a write.
  static constexpr std::chrono::milliseconds kWriteDelay{4};

  /// Attached to a loop, the client's outgoing buffer has no bound of its
  /// own: while the server does not read, it would grow by every event. The
  /// loop marks a connection full once this much waits (about a tenth of a
  /// second of the most events the service can make), and checks again at
  /// least this often while the socket takes nothing. Each write moves what
  /// is left to the front of the buffer, so a small bound also keeps a
  /// slowly reading server cheap.
  static constexpr int kBufferLimit = 2 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kBlockedCheck{100};

  /// Starts the loop thread.
  NatsLoop();
  /// Stops and joins it. Every connection attached to it must have been
  /// closed and released (Release) before.
  ~NatsLoop();
  NatsLoop(const NatsLoop&) = delete;
  NatsLoop& operator=(const NatsLoop&) = delete;

  /// Attaches connections made with these options to this loop. For plain
  /// connections only: over TLS the client's write waits until the socket
  /// takes everything.
  natsStatus Use(natsOptions* opts);

  /// Called once `nc` is closed and before it is destroyed: waits until the
  /// loop no longer uses it and forgets it.
  void Release(natsConnection* nc);

  /// A flag that is true while more than kBufferLimit bytes wait to be
  /// written for `nc` (always false for a connection not attached here).
  /// Valid until Release(nc). The client attaches a connection as the last
  /// step of a successful connect, so a failed one leaves nothing here.
  const std::atomic<bool>* FullFlag(natsConnection* nc);

 private:
  struct Link;

  // How long Release waits for the client to detach a closed connection.
  static constexpr std::chrono::seconds kReleaseLimit{10};

  static natsStatus onAttach(void** user, void* loop, natsConnection* nc, natsSock fd);
  static natsStatus onRead(void* user, bool add);
  static natsStatus onWrite(void* user, bool add);
  static natsStatus onDetach(void* user);

  void run();
  void wake();  // guarded by mu_ in the callers

  std::mutex mu_;
  std::condition_variable idle_;  // a link stopped being busy or was dropped
  std::list<Link> links_;
  bool stopping_ = false;
  int wake_fd_ = -1;  // eventfd
  std::thread thread_;
};

}  // namespace captcha::events
