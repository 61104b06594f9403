#include "give_way.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using std::chrono::seconds;
using Kind = Standing::Kind;

Clock::time_point at(int second) { return Clock::time_point(seconds(second)); }

Standing idle(int answered_at, std::size_t holds = 1) {
  return {.holds = holds, .kind = Kind::idle, .since = at(answered_at)};
}
Standing never_served(int opened_at, std::size_t holds = 1) {
  return {.holds = holds, .kind = Kind::never_served, .since = at(opened_at)};
}
Standing served(int opened_at, std::size_t holds = 1) {
  return {.holds = holds, .kind = Kind::served, .since = at(opened_at)};
}

TEST(GiveWay, TheBiggestHolderThenIdleThenNeverServedThenTheNewestServed) {
  const struct {
    const char* what;
    Standing first, then;
  } orders[] = {
      {"the bigger holder, whatever else", served(9, 2'000'000), idle(1, 5'000)},
      {"a megabyte head before a 5 KB Cookie", never_served(1, 1'048'576), never_served(9, 8'192)},
      {"idle before never served", idle(9), never_served(1)},
      {"idle before served", idle(9), served(9)},
      {"the least recently answered idle first", idle(3), idle(8)},
      {"never served before served", never_served(9), served(1)},
      {"never served: the oldest first", never_served(2), never_served(7)},
      {"served: the newest first", served(7), served(2)},
  };
  for (const auto& o : orders) {
    EXPECT_TRUE(gives_way_before(o.first, o.then)) << o.what;
    EXPECT_FALSE(gives_way_before(o.then, o.first)) << o.what;
  }
}

TEST(GiveWay, EqualStandingsGiveWayInNeitherOrder) {
  for (const Standing& s : {idle(4), never_served(4), served(4), served(4, 4'096)})
    EXPECT_FALSE(gives_way_before(s, s));
}

}  // namespace
}  // namespace kivo
