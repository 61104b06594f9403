#include "route.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "path.h"

namespace kivo {
namespace {

TEST(Route, RedirectsUncleanPathsToTheirCleanForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/../b", "/b"},
      {"//x", "/x"},
      {"/a/./b/?x=1", "/a/b/?x=1"},
      {"/a//b?", "/a/b?"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"//", "/"},
      {"/a/b/.", "/a/b"},
      {"/a/b/./", "/a/b/"},
      {"abc?x=/../", "/abc?x=/../"},
      {"a/../../b/", "/b/"},
      {"?q", "/?q"},
  };
  for (const auto& [target, location] : cases) {
    const Routing routing = route(target, false);
    EXPECT_EQ(routing.answer, Answer::redirect) << target;
    EXPECT_EQ(routing.location, location) << target;
    EXPECT_TRUE(is_clean_path(location.substr(0, location.find('?')))) << target;
  }
  for (const std::string_view clean : {"/", "/a", "/a/b/", "/a?x=/../", "/.a/..b/...", "/a.b"})
    EXPECT_EQ(route(clean, false).answer, Answer::page) << clean;
}

}  // namespace
}  // namespace kivo
