#include "accept_policy.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(AcceptPause, DoublesFromFiveMillisecondsToOneSecond) {
  std::vector<std::string> printed;
  for (int failures = 1; failures <= 10; ++failures)
    printed.push_back(pause_text(accept_pause(failures)));
  EXPECT_EQ(printed, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                               "320ms", "640ms", "1s", "1s"}));
}

// Accepting threads that fail together, as they do when descriptors run out, log and pause as
// one thread accepting would: each pause once, doubling, and a success starts over.
TEST(AcceptBackoff, ThreadsFailingTogetherShareOnePauseLoggedOnce) {
  using namespace std::chrono_literals;
  AcceptBackoff backoff;
  const auto start = AcceptBackoff::Clock::time_point{} + 1h;
  enum Kind { failure, success, success_begun_before_that_failure };
  struct Event {
    std::chrono::milliseconds at;
    Kind kind;
    std::string logged;  // "" for none
    std::chrono::milliseconds until;  // of the pause after the event; 0 for none
  };
  const std::vector<Event> events = {
      {0ms, failure, "5ms", 5ms},      // the first failure
      {1ms, failure, "", 5ms},         // another thread's, during that pause: part of it
      // Another thread took the last descriptor just before the failure, and says so after it.
      {1ms, success_begun_before_that_failure, "", 5ms},
      {5ms, failure, "10ms", 15ms},    // after the pause, again: it doubles
      {5ms, failure, "", 15ms},        // and the other thread's at the same moment
      {15ms, failure, "20ms", 35ms},
      {40ms, success, "", 0ms},        // a connection accepted
      {41ms, failure, "5ms", 46ms},    // starts over
  };
  std::uint64_t before_last_failure = backoff.attempt();
  for (const Event& event : events) {
    const auto now = start + event.at;
    if (event.kind != failure) {
      backoff.succeeded(event.kind == success ? backoff.attempt() : before_last_failure);
      if (event.until == 0ms)
        EXPECT_FALSE(backoff.paused_until(now)) << event.at.count();
      else
        EXPECT_EQ(backoff.paused_until(now), start + event.until) << event.at.count();
      continue;
    }
    before_last_failure = backoff.attempt();
    const AcceptBackoff::Pause pause = backoff.failed(now);
    EXPECT_EQ(pause.logged ? pause_text(*pause.logged) : "", event.logged) << event.at.count();
    EXPECT_EQ(pause.until, start + event.until) << event.at.count();
    EXPECT_EQ(backoff.paused_until(now), start + event.until) << event.at.count();
    EXPECT_FALSE(backoff.paused_until(start + event.until)) << event.at.count();
  }
}

TEST(AcceptErrno, PausesOnShortagesRetriesLostConnectionsAndEndsOnTheRest) {
  const struct {
    int err;
    AcceptFailure kind;
  } cases[] = {
      // The process or the system ran short: accepting at once would fail again.
      {EMFILE, AcceptFailure::pause},
      {ENFILE, AcceptFailure::pause},
      {ENOBUFS, AcceptFailure::pause},
      {ENOMEM, AcceptFailure::pause},
      {ECONNABORTED, AcceptFailure::pause},
      // An interrupted call, or one connection lost to its own network error.
      {EINTR, AcceptFailure::retry},
      {EAGAIN, AcceptFailure::retry},
      {ENETDOWN, AcceptFailure::retry},
      {EPROTO, AcceptFailure::retry},
      {ENOPROTOOPT, AcceptFailure::retry},
      {EHOSTDOWN, AcceptFailure::retry},
      {ENONET, AcceptFailure::retry},
      {EHOSTUNREACH, AcceptFailure::retry},
      {EOPNOTSUPP, AcceptFailure::retry},
      {ENETUNREACH, AcceptFailure::retry},
      // The listening socket itself is unusable: serving ends.
      {EBADF, AcceptFailure::fatal},
      {EINVAL, AcceptFailure::fatal},
      {ENOTSOCK, AcceptFailure::fatal},
      {EFAULT, AcceptFailure::fatal},
      {EPERM, AcceptFailure::fatal},
      {0, AcceptFailure::fatal},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_accept_errno(c.err), c.kind) << c.err << " " << std::strerror(c.err);
}

}  // namespace
}  // namespace kivo
