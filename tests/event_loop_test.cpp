#include "event_loop.h"

#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

std::unique_ptr<EventLoop> open_loop() {
  Result<std::unique_ptr<EventLoop>> opened = EventLoop::open();
  if (!opened) ADD_FAILURE() << opened.error().text;
  return opened ? std::move(opened.value()) : nullptr;
}

// A descriptor that stays readable once rung, and writable: level-triggered, each wait
// reports it again.
Descriptor rung_eventfd() {
  Descriptor fd(::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC));
  EXPECT_GE(fd.get(), 0);
  return fd;
}

struct Event {
  const Watched* tag;
  std::uint32_t events;
  bool operator==(const Event&) const = default;
};

// The events one wait of at most `timeout_ms` brings.
std::vector<Event> events_of_one_wait(EventLoop& loop, int timeout_ms = 0) {
  std::array<epoll_event, 8> events;
  const Result<int> count = loop.wait(events, timeout_ms);
  EXPECT_TRUE(count) << count.error().text;
  std::vector<Event> got;
  for (int i = 0; count && i < count.value(); ++i)
    got.push_back({&EventLoop::tag_of(events[i]), events[i].events});
  return got;
}

TEST(EventLoop, EventsGoToTheTagAndKindsLastGiven) {
  const auto loop = open_loop();
  ASSERT_TRUE(loop);
  const Descriptor fd = rung_eventfd();  // readable and writable
  Watched first(WatchedKind::connection), second(WatchedKind::connection);

  // Changing a watch that is not there, or adding one twice, fails and says why.
  errno = 0;
  EXPECT_FALSE(loop->rewatch(fd.get(), EPOLLIN, &first));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(loop->watch(fd.get(), EPOLLIN, &first));
  EXPECT_EQ(events_of_one_wait(*loop), (std::vector<Event>{{&first, EPOLLIN}}));
  errno = 0;
  EXPECT_FALSE(loop->watch(fd.get(), EPOLLIN, &second));
  EXPECT_EQ(errno, EEXIST);

  ASSERT_TRUE(loop->rewatch(fd.get(), EPOLLOUT, &second));
  EXPECT_EQ(events_of_one_wait(*loop), (std::vector<Event>{{&second, EPOLLOUT}}));

  ASSERT_TRUE(loop->unwatch(fd.get()));
  EXPECT_TRUE(events_of_one_wait(*loop).empty());
}

TEST(EventLoop, TheWakeUpEndsAWaitUntilItIsQuietAgain) {
  const auto loop = open_loop();
  ASSERT_TRUE(loop);
  EXPECT_TRUE(events_of_one_wait(*loop).empty());
  loop->wake();
  loop->wake();
  const std::vector<Event> woken = events_of_one_wait(*loop, -1);
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].tag->kind, WatchedKind::wake_up);
  loop->woken();
  EXPECT_TRUE(events_of_one_wait(*loop).empty());
}

void ignore_signal(int) {}

// A signal that ends a wait is no fault: the wait reports no events and the loop goes round
// again. The timer rings every millisecond until the wait has ended, so one of its signals
// comes while the wait waits, however late the wait begins.
TEST(EventLoop, ASignalEndsAWaitWithNoEvents) {
  const auto loop = open_loop();
  ASSERT_TRUE(loop);
  struct sigaction action{};
  action.sa_handler = ignore_signal;
  struct sigaction before{};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &before), 0);
  const itimerval every_millisecond{{0, 1000}, {0, 1000}}, off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_millisecond, nullptr), 0);
  std::array<epoll_event, 8> events;
  const Result<int> count = loop->wait(events, -1);
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &before, nullptr);
  ASSERT_TRUE(count) << count.error().text;
  EXPECT_EQ(count.value(), 0);
}

// Any other failure is the caller's to act on, named by the call that failed.
TEST(EventLoop, AFailedWaitIsAnErrorNamingTheCall) {
  const auto loop = open_loop();
  ASSERT_TRUE(loop);
  loop->wake();  // an event is there, so only the failure can keep it from being reported
  epoll_event one{};
  // Room for no event (a real place, with a size of none): the kernel refuses it.
  const Result<int> count = loop->wait(std::span<epoll_event>(&one, 0), 0);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().text, "epoll_wait: invalid argument");
  EXPECT_EQ(count.error().code, EINVAL);
}

}  // namespace
}  // namespace kivo
