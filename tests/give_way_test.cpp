#include "give_way.h"

#include <string>

#include <gtest/gtest.h>

namespace kivo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point now = Clock::time_point(seconds(1000));

// A connection open for `open_for`, idle for `idle_for` (or busy with a request of
// `request_for`), having moved `bytes` in all and `in_request` in its request.
Standing idle(Clock::duration open_for, Clock::duration idle_for, std::uint64_t bytes) {
  return {.idle = true, .opened = now - open_for, .since = now - idle_for, .achieved = bytes};
}
Standing busy(Clock::duration open_for, Clock::duration request_for, std::uint64_t bytes,
              std::uint64_t in_request) {
  return {.idle = false,
          .opened = now - open_for,
          .since = now - request_for,
          .achieved = bytes,
          .achieved_in_request = in_request};
}

TEST(GiveWay, WhoMayCloseForDescriptors) {
  const struct {
    const char* what;
    Standing standing;
    bool may;
  } cases[] = {
      {"an idle connection after one page", idle(seconds(3), seconds(2), 5'000), true},
      {"a client sending request after request", idle(seconds(3), milliseconds(20), 700'000), false},
      {"a new connection that has sent little", busy(milliseconds(300), milliseconds(300), 40, 40), true},
      {"a new connection that sent a big request", busy(milliseconds(300), milliseconds(300), 20'000, 20'000), false},
      {"a silent connection", busy(seconds(2), seconds(2), 0, 0), true},
      {"a byte every 0.8 s for 30 s", busy(seconds(30), seconds(30), 37, 37), true},
      {"a download taking 20 KB a second", busy(seconds(30), seconds(30), 600'000, 600'000), false},
      {"a fast upload on an old connection", busy(seconds(600), seconds(2), 100'000, 90'000), false},
      {"a head sent at once, then silent for a minute", busy(seconds(60), seconds(60), 30'000, 30'000), true},
  };
  for (const auto& c : cases) EXPECT_EQ(may_give_way(c.standing, now), c.may) << c.what;
}

TEST(GiveWay, IdleFirstTheLongestIdleFirstThenTheSlowest) {
  const struct {
    const char* what;
    Standing first, then;
  } orders[] = {
      {"idle before busy", idle(seconds(5), seconds(1), 5'000), busy(seconds(30), seconds(30), 10, 10)},
      {"the longer idle first", idle(seconds(9), seconds(8), 5'000), idle(seconds(9), seconds(2), 5'000)},
      {"the slower first", busy(seconds(30), seconds(30), 37, 37), busy(seconds(30), seconds(30), 4'000, 4'000)},
      {"slower since its request began", busy(seconds(60), seconds(50), 50'000, 50), busy(seconds(60), seconds(2), 50'000, 4'000)},
  };
  for (const auto& o : orders) {
    EXPECT_TRUE(gives_way_before(o.first, o.then, now)) << o.what;
    EXPECT_FALSE(gives_way_before(o.then, o.first, now)) << o.what;
  }
}

}  // namespace
}  // namespace kivo
