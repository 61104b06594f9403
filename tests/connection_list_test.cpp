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
  for (Member* at = list.quietest(); at; at = list.busier_than(*at)) names += at->name;
  return names;
}

Clock::time_point at(int ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

TEST(ConnectionList, KeepsTheQuietestFirstAndOwnsItsMembers) {
  std::string freed;
  {
    ConnectionList<Member> list, other;
    Member& a = list.add(std::make_unique<Member>('a', freed), at(1));
    Member& b = list.add(std::make_unique<Member>('b', freed), at(2));
    Member& c = list.add(std::make_unique<Member>('c', freed), at(3));
    EXPECT_EQ(order(list), "abc");

    list.moved(a, at(4));
    EXPECT_EQ(order(list), "bca");
    EXPECT_EQ(a.last_moved(), at(4));
    list.moved(a, at(5));  // already the busiest
    EXPECT_EQ(order(list), "bca");

    list.hand_to(other, c);
    EXPECT_EQ(order(list), "ba");
    EXPECT_EQ(order(other), "c");
    EXPECT_EQ(c.last_moved(), at(3)) << "handing on keeps the time";

    list.close(b);
    EXPECT_EQ(freed, "b");
    EXPECT_EQ(order(list), "a");
    EXPECT_EQ(list.size(), 1u);

    ConnectionList<Member> taken;
    list.hand_all_to(taken);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(order(taken), "a");
  }
  EXPECT_EQ(freed.size(), 3u) << "the lists free what they still hold: " << freed;
}

}  // namespace
}  // namespace kivo
