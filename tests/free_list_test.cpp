#include "free_list.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

// Notes which items were freed, so a test sees what the list keeps.
struct Noted {
  Noted(std::vector<int>& freed, int id) : freed(freed), id(id) {}
  ~Noted() { freed.push_back(id); }
  std::vector<int>& freed;
  int id;
};

TEST(FreeList, TakesBackTheLastGivenAndFreesWhatItCannotKeep) {
  std::vector<int> freed;
  {
    FreeList<std::unique_ptr<Noted>, 2> list;
    EXPECT_EQ(list.take(), nullptr);
    for (int id = 1; id <= 3; ++id) list.give(std::make_unique<Noted>(freed, id));
    EXPECT_EQ(freed, std::vector<int>{3});  // beyond the two kept
    const auto taken = list.take();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->id, 2);
    EXPECT_EQ(freed, std::vector<int>{3});
  }
  // The taken item is freed by its new owner, the one still kept by the list.
  EXPECT_EQ(freed, (std::vector<int>{3, 2, 1}));
}

}  // namespace
}  // namespace kivo
