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

// A Location is read by browsers: a backslash there is a slash, so "/\\host" would be another
// site. Whatever a path or query may not hold as it is goes percent-encoded.
TEST(Route, PercentEncodesInLocationWhatAPathMayNotHold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//\\evil.example", "/%5Cevil.example"},
      {"/a/../\\\\x", "/%5C%5Cx"},
      {"//a b", "/a%20b"},
      {"//\"<>^`{|}", "/%22%3C%3E%5E%60%7B%7C%7D"},
      {"//\x01\x7f\x80\xff", "/%01%7F%80%FF"},
      {"//%41%2f%zz%4", "/%41%2f%25zz%254"},
      {"//a?q=\\x#y", "/a?q=%5Cx%23y"},
      {"//-._~!$&'()*+,;=:@/?/?", "/-._~!$&'()*+,;=:@/?/?"},
  };
  for (const auto& [target, location] : cases) {
    const Routing routing = route(target, false);
    EXPECT_EQ(routing.answer, Answer::redirect) << target;
    EXPECT_EQ(routing.location, location) << target;
  }
}

}  // namespace
}  // namespace kivo
