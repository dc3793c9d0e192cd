#include "events/nats_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace captcha::events {

using Clock = std::chrono::steady_clock;

// One attached connection. Lives in links_ (a list: its address is the
// client's user data) until the loop thread drops it; only the loop thread
// erases links, at the end of a turn, so a pointer taken during a turn stays
// valid for that turn.
struct NatsLoop::Link {
  NatsLoop* owner = nullptr;
  natsConnection* nc = nullptr;
  int fd = -1;
  std::uint64_t attach_gen = 0;  // counts attaches: a reconnect brings a new socket
  bool attached = false;
  bool read = false;            // the client wants to hear when the socket is readable
  bool write = false;           // the client has something to write
  std::uint64_t write_gen = 0;  // counts the client's write requests
  bool write_blocked = false;   // a write left data: wait until the socket takes more
  Clock::time_point write_at{};
  std::atomic<bool> full{false};  // more than kBufferLimit waits to be written
  short revents = 0;              // what poll reported in this turn
  bool dropped = false;           // to be erased once no turn uses it
  int busy = 0;                   // the loop thread is inside the client for it
};

NatsLoop::NatsLoop() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    std::perror("eventfd for the NATS loop");
    std::abort();  // no descriptor at start-up: nothing sensible is left to do
  }
  thread_ = std::thread([this] { run(); });
}

NatsLoop::~NatsLoop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake();
  }
  thread_.join();
  ::close(wake_fd_);
}

natsStatus NatsLoop::Use(natsOptions* opts) {
  natsStatus s = natsOptions_SetEventLoop(opts, this, &NatsLoop::onAttach, &NatsLoop::onRead,
                                          &NatsLoop::onWrite, &NatsLoop::onDetach);
  // Attached to a loop, "send at once" means: ask the loop for a write with
  // each publish, instead of having the client's flusher thread wake up to
  // ask for it a millisecond later. Then that thread is not started at all.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  return s;
}

void NatsLoop::wake() {
  const std::uint64_t one = 1;
  // A full counter still wakes the loop; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

natsStatus NatsLoop::onAttach(void** user, void* loop, natsConnection* nc, natsSock fd) {
  auto* self = static_cast<NatsLoop*>(loop);
  std::lock_guard lock(self->mu_);
  auto* link = static_cast<Link*>(*user);
  if (link == nullptr) {  // a new connection; a reconnect brings its link back
    link = &self->links_.emplace_back();
    link->owner = self;
    link->nc = nc;
    *user = link;
  }
  link->fd = fd;
  ++link->attach_gen;
  link->attached = true;
  link->read = true;
  link->write = false;
  link->write_blocked = false;
  self->wake();
  return NATS_OK;
}

natsStatus NatsLoop::onRead(void* user, bool add) {
  auto* link = static_cast<Link*>(user);
  NatsLoop* self = link->owner;
  std::lock_guard lock(self->mu_);
  if (link->read != add) {
    link->read = add;
    self->wake();
  }
  return NATS_OK;
}

natsStatus NatsLoop::onWrite(void* user, bool add) {
  auto* link = static_cast<Link*>(user);
  NatsLoop* self = link->owner;
  std::lock_guard lock(self->mu_);
  if (add) {
    if (!link->write) {
      link->write = true;
      ++link->write_gen;
      link->write_blocked = false;
      link->write_at = Clock::now() + kWriteDelay;
      self->wake();
    }
  } else {
    link->write = false;
    link->write_blocked = false;
  }
  return NATS_OK;
}

natsStatus NatsLoop::onDetach(void* user) {
  auto* link = static_cast<Link*>(user);
  NatsLoop* self = link->owner;
  std::lock_guard lock(self->mu_);
  link->attached = false;
  link->read = false;
  link->write = false;
  link->write_blocked = false;
  link->fd = -1;
  self->wake();
  self->idle_.notify_all();
  return NATS_OK;
}

const std::atomic<bool>* NatsLoop::FullFlag(natsConnection* nc) {
  static const std::atomic<bool> never_full{false};  // for a connection never attached
  std::lock_guard lock(mu_);
  for (Link& l : links_) {
    if (l.nc == nc && !l.dropped) return &l.full;
  }
  return &never_full;
}

void NatsLoop::Release(natsConnection* nc) {
  std::unique_lock lock(mu_);
  auto present = [&] {
    for (const Link& l : links_)
      if (l.nc == nc) return true;
    return false;
  };
  if (!present()) return;
  for (Link& l : links_)
    if (l.nc == nc) l.dropped = true;
  wake();
  // A link goes once the loop is done with it and the client has detached
  // it: the client may detach from its own reconnect thread after our close
  // has returned (it gave up meanwhile). The client always detaches a closed
  // connection; should it not within the bound, the link stays (dropped, not
  // polled) rather than the caller waiting for ever.
  idle_.wait_for(lock, kReleaseLimit, [&] { return !present(); });
}

void NatsLoop::run() {
  struct Work {
    Link* link;
    std::uint64_t write_gen;  // the link's, when the work was chosen
    bool read = false;
    bool write = false;
    bool measure = false;  // compare what waits with the limit
  };
  std::vector<pollfd> fds;
  struct Polled {
    Link* link;
    std::uint64_t attach_gen;
  };
  std::vector<Polled> polled;
  std::vector<Work> work;
  for (;;) {
    fds.clear();
    polled.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      const auto now = Clock::now();
      for (Link& l : links_) {
        if (!l.attached || l.dropped) continue;
        auto due_in = [&](Clock::time_point at) {
          if (at <= now) return 0;
          return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(at - now).count());
        };
        short events = 0;
        if (l.read) events |= POLLIN;
        if (l.write && l.write_blocked) {
          // After a partial write, wait a little before the next one: each
          // write moves what is left in the client's buffer.
          const bool due = now >= l.write_at;
          if (due) events |= POLLOUT;  // then the socket wakes us when it takes more
          int check = static_cast<int>(kBlockedCheck.count());
          if (!due) check = std::min(check, due_in(l.write_at));
          if (timeout < 0 || check < timeout) timeout = check;
        } else if (l.write) {
          const int ms = due_in(l.write_at);
          if (timeout < 0 || ms < timeout) timeout = ms;
        }
        if (events != 0 && l.fd >= 0) {
          fds.push_back({l.fd, events, 0});
          polled.push_back({&l, l.attach_gen});
        }
      }
    }

    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::perror("poll in the NATS loop");
      std::abort();  // only a programming error makes poll fail
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }

    work.clear();
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        // A socket of an earlier attach says nothing about the current one.
        if (polled[i].link->attach_gen == polled[i].attach_gen)
          polled[i].link->revents = fds[i + 1].revents;
      }
      for (Link& l : links_) {
        const short revents = std::exchange(l.revents, 0);
        if (!l.attached || l.dropped) continue;
        if (revents & POLLNVAL) {
          l.fd = -1;  // closed under us; the client detaches or attaches anew
          continue;
        }
        const bool failed = (revents & (POLLERR | POLLHUP)) != 0;
        Work w{&l, l.write_gen};
        w.read = l.read && ((revents & POLLIN) || failed);
        // A blocked write goes on when the socket takes more, another one
        // when its delay is over.
        w.write =
            l.write && (failed || (l.write_blocked ? (revents & POLLOUT) != 0 : now >= l.write_at));
        // What waits is measured after each write, and on every turn while
        // the socket takes nothing.
        w.measure = w.write || l.write_blocked || l.full.load();
        if (!w.read && !w.write && !w.measure) continue;
        ++l.busy;
        work.push_back(w);
      }
    }

    for (const Work& w : work) {
      if (w.read) natsConnection_ProcessReadEvent(w.link->nc);
      if (w.write) natsConnection_ProcessWriteEvent(w.link->nc);
      if (w.measure) w.link->full.store(natsConnection_Buffered(w.link->nc) > kBufferLimit);
    }

    {
      std::lock_guard lock(mu_);
      for (const Work& w : work) {
        Link* l = w.link;
        --l->busy;
        // Still wanting to write after a write, with no new request in
        // between: the socket took less than all; wait until it takes more.
        if (w.write && l->write && l->write_gen == w.write_gen) {
          l->write_blocked = true;
          l->write_at = Clock::now() + kWriteDelay;
        }
      }
      for (auto it = links_.begin(); it != links_.end();) {
        if (it->dropped && it->busy == 0 && !it->attached) {
          it = links_.erase(it);
        } else {
          ++it;
        }
      }
      idle_.notify_all();
    }
  }
}

}  // namespace captcha::events
