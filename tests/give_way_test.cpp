/*
 * Checks the order in which connections give way when room is needed: gives_way_before must hold
 * for each listed pair and fail for the same pair swapped. The helpers build a Standing of one
 * kind, setting only the fields that its ranking cases vary.
 */
#include "give_way.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using std::chrono::seconds;
using Kind = Standing::Kind;

Clock::time_point at(int second) { return Clock::time_point(seconds(second)); }

// Answered at a second; opened as the nth connection.
Standing idle(int answered_at, std::uint64_t opened = 1, std::size_t holds = 1) {
  return {.holds = holds, .kind = Kind::idle, .answered = at(answered_at), .opened = opened};
}
Standing never_served(std::uint64_t opened, std::size_t holds = 1) {
  return {.holds = holds, .kind = Kind::never_served, .opened = opened};
}
Standing served(std::uint64_t opened, std::size_t holds = 1) {
  return {.holds = holds, .kind = Kind::served, .opened = opened};
}

TEST(GiveWay, TheBiggestHolderThenIdleThenNeverServedThenTheNewestServed) {
  // Holds default to 1 on both sides, so those rows tie on size and test the later rules. In the
  // first row 2,000,000 against 5,000 decides, though by kind the idle one would go first.
  const struct {
    const char* what;
    Standing first, then;
  } orders[] = {
      {"the bigger holder, whatever else", served(9, 2'000'000), idle(1, 1, 5'000)},
      {"a megabyte head before a 5 KB Cookie", never_served(1, 1'048'576), never_served(9, 8'192)},
      {"idle before never served", idle(9), never_served(1)},
      {"idle before served", idle(9), served(9)},
      {"the least recently answered idle first", idle(3, 8), idle(8, 3)},
      {"idle, answered together: the older first", idle(5, 3), idle(5, 4)},
      {"never served before served", never_served(9), served(1)},
      {"never served: the oldest first", never_served(2), never_served(3)},
      {"served: the newest first", served(3), served(2)},
  };
  for (const auto& o : orders) {
    EXPECT_TRUE(gives_way_before(o.first, o.then)) << o.what;
    // Catches a comparison that answers true both ways.
    EXPECT_FALSE(gives_way_before(o.then, o.first)) << o.what;
  }
}

// A strict order needs false here; true would put a connection before itself.
TEST(GiveWay, EqualStandingsGiveWayInNeitherOrder) {
  for (const Standing& s : {idle(4), never_served(4), served(4), served(4, 4'096)})
    EXPECT_FALSE(gives_way_before(s, s));
}

}  // namespace
}  // namespace kivo
