#include "route.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "path.h"

namespace kivo {
namespace {

// The Location as the session writes it, into a block of the size location_size gives; a byte past
// that block that changes would be a write past the session's block.
std::string location_written(std::string_view clean) {
  std::string block(location_size(clean) + 1, '\x01');
  write_location(clean, block.data());
  EXPECT_EQ(block.back(), '\x01') << "written past its size: " << clean;
  block.pop_back();
  return block;
}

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
    EXPECT_EQ(location_written(routing.clean), location) << target;
    EXPECT_TRUE(is_clean_path(location.substr(0, location.find('?')))) << target;
  }
  for (const std::string_view clean : {"/", "/a", "/a/b/", "/a?x=/../", "/.a/..b/...", "/a.b"})
    EXPECT_EQ(route(clean, false).answer, Answer::page) << clean;
}

// The Location carries the clean path as it came, so the browser asks for the path the client
// sent; encoded are only the bytes that can't stand in a header or would change its meaning:
// controls, space, DEL, bytes past ASCII, a backslash (which browsers read as a slash, so
// "/\\host" would be another site) and "#" (a fragment). The query goes the same way.
TEST(Route, LocationCarriesThePathAndQueryAsTheyCame) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//a%zz", "/a%zz"},
      {"//a|b", "/a|b"},
      {"//%41%2f%zz%4%", "/%41%2f%zz%4%"},
      {"//\"<>^`{|}[]", "/\"<>^`{|}[]"},
      {"//\\evil.example", "/%5Cevil.example"},
      {"/a/../\\\\x", "/%5C%5Cx"},
      {"//a b", "/a%20b"},
      {"//a#b", "/a%23b"},
      {std::string("//\x01\x1f\x7f\x80\xff\0", 8), "/%01%1F%7F%80%FF%00"},
      {"//-._~!$&'()*+,;=:@/", "/-._~!$&'()*+,;=:@/"},
      {"//a?q=\\x#y", "/a?q=%5Cx%23y"},
      {"//a?q=%zz|%41", "/a?q=%zz|%41"},
      {"//a?q=a b\x80", "/a?q=a%20b%80"},
      {"//a?-._~!$&'()*+,;=:@/?/?", "/a?-._~!$&'()*+,;=:@/?/?"},
  };
  for (const auto& [target, location] : cases) {
    const Routing routing = route(target, false);
    EXPECT_EQ(routing.answer, Answer::redirect) << target;
    EXPECT_EQ(location_written(routing.clean), location) << target;
    EXPECT_EQ(location_size(routing.clean), location.size()) << target;
  }
}

}  // namespace
}  // namespace kivo
