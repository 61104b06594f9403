// A serving thread's one way to wait: an epoll set for its sockets, and a wake-up that any
// thread may ring.
#pragma once

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>

#include "descriptor.h"
#include "error.h"

namespace kivo {

// A call on a non-blocking socket found nothing to do now: the event set reports when there is.
inline bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// What a watched descriptor's events are for. Every tag in the event set is a Watched, and the
// loop dispatches on its kind, so an event can only reach what it was registered for.
enum class WatchedKind : std::uint8_t { wake_up, listener, connection };
struct Watched {
  explicit Watched(WatchedKind kind) : kind(kind) {}
  const WatchedKind kind;
};

class EventLoop {
 public:
  // Fails with the call that failed ("epoll_create1: too many open files").
  static Result<std::unique_ptr<EventLoop>> open();

  // Events for `fd` from now on go to `tag`: false when the set can't take it (errno says why;
  // the connection it was for ends, serving goes on).
  bool watch(int fd, std::uint32_t events, Watched* tag);
  bool rewatch(int fd, std::uint32_t events, Watched* tag);
  // `fd`'s events no longer come here (false when the set says no: errno says why).
  bool unwatch(int fd);

  // The tag an event carries.
  static Watched& tag_of(const epoll_event& event) { return *static_cast<Watched*>(event.data.ptr); }

  // Waits up to `timeout_ms` (-1: without end) for events; how many came, none when a signal
  // ended the wait. Fails with the call ("epoll_wait: bad file descriptor"): the set can no
  // longer be waited on, so serving can't go on.
  Result<int> wait(std::span<epoll_event> events, int timeout_ms);

  // From any thread: the loop's wait ends at once.
  void wake();
  // On the loop's thread, after its wake-up's event: the wake-up is quiet again.
  void woken();

 private:
  EventLoop(Descriptor set, Descriptor wake) : set_(std::move(set)), wake_(std::move(wake)) {}
  bool epoll_control(int op, int fd, std::uint32_t events, Watched* tag);
  Descriptor set_;
  Descriptor wake_;
  Watched wake_tag_{WatchedKind::wake_up};
};

}  // namespace kivo
