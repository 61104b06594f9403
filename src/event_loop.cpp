/*
 * Wraps an epoll set and an eventfd so that one thread can wait for sockets and for calls from
 * other threads in the same place. Registration stores a tag pointer that comes back with each
 * event, and the eventfd is registered the same way with a tag of the loop's own. wake() makes it
 * readable, and woken() must then drain it.
 */
#include "event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kivo {

Result<std::unique_ptr<EventLoop>> EventLoop::open() {
  Descriptor set(::epoll_create1(EPOLL_CLOEXEC));
  if (set.get() < 0) return Error{"epoll_create1: " + error_cause(errno), errno};
  Descriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) return Error{"eventfd: " + error_cause(errno), errno};
  std::unique_ptr<EventLoop> loop(new EventLoop(std::move(set), std::move(wake)));
  // The set keeps the address of wake_tag_, so the loop must already be at its final place on the
  // heap.
  if (!loop->watch(loop->wake_.get(), EPOLLIN, &loop->wake_tag_))
    return Error{"epoll_ctl: " + error_cause(errno), errno};
  return loop;
}

bool EventLoop::watch(int fd, std::uint32_t events, Watched* tag) {
  return epoll_control(EPOLL_CTL_ADD, fd, events, tag);
}

bool EventLoop::rewatch(int fd, std::uint32_t events, Watched* tag) {
  return epoll_control(EPOLL_CTL_MOD, fd, events, tag);
}

bool EventLoop::epoll_control(int op, int fd, std::uint32_t events, Watched* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  return ::epoll_ctl(set_.get(), op, fd, &event) == 0;
}

bool EventLoop::unwatch(int fd) { return ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0; }

Result<int> EventLoop::wait(std::span<epoll_event> events, int timeout_ms) {
  const int count = ::epoll_wait(set_.get(), events.data(), static_cast<int>(events.size()), timeout_ms);
  if (count >= 0) return count;
  if (errno == EINTR) return 0;  // the caller's loop comes round again
  return Error{"epoll_wait: " + error_cause(errno), errno};
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  // A full counter still leaves the wake-up readable: the loop wakes either way.
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void EventLoop::woken() {
  // Reading resets the counter to zero, so three wakes before this call need only one read.
  // Without it the level-triggered EPOLLIN would end every later wait at once.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
}

}  // namespace kivo
