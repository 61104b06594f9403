/*
 * Checks that a ConnectionList keeps its members in order of entry, moves them between lists and
 * frees them. Members write their names into a shared string when destroyed, which shows what has
 * been freed at each point.
 */
#include "connection_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

struct Member : Listed {
  Member(char name, std::string& freed) : name(name), freed(freed) {}
  ~Member() { freed += name; }
  char name;
  std::string& freed;
};

std::string order(const ConnectionList<Member>& list) {
  std::string names;
  for (Member* at = list.earliest(); at; at = list.later_than(*at)) names += at->name;
  return names;
}

Clock::time_point at(int ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

TEST(ConnectionList, KeepsTheOrderOfEntryAndOwnsItsMembers) {
  std::string freed;
  {
    // The inner scope ends the lists before `freed`, which the members' destructors still write
    // to.
    ConnectionList<Member> list, other;
    Member& a = list.add(std::make_unique<Member>('a', freed), at(1));
    Member& b = list.add(std::make_unique<Member>('b', freed), at(2));
    Member& c = list.add(std::make_unique<Member>('c', freed), at(3));
    EXPECT_EQ(order(list), "abc");

    // The member itself moves, so the reference `a` stays good afterwards: "abc" becomes "bca".
    list.hand_to(list, a, at(4));
    EXPECT_EQ(order(list), "bca") << "entering its own list again puts it last";
    EXPECT_EQ(a.entered(), at(4));
    EXPECT_EQ(list.size(), 3u);

    list.hand_to(other, c, at(5));
    EXPECT_EQ(order(list), "ba");
    EXPECT_EQ(order(other), "c");
    EXPECT_EQ(c.entered(), at(5)) << "entered its new list then";

    list.free(b);
    EXPECT_EQ(freed, "b");
    EXPECT_EQ(order(list), "a");
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(other.size(), 1u);
  }
  // b was freed by hand, and a and c go with their lists. The count is checked, not the order.
  EXPECT_EQ(freed.size(), 3u) << "the lists free what they still hold: " << freed;
}

}  // namespace
}  // namespace kivo
