#include "accept_policy.h"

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

}  // namespace
}  // namespace kivo
