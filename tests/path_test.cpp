/*
 * Checks `clean_path` on the text of paths alone: `..` removes the name before it, stops at the
 * root, and stays at the front of a relative path when no name is left.
 */
#include "path.h"

#include <string_view>

#include <gtest/gtest.h>

namespace kivo {
namespace {

// `a/b/../../../c` uses up both names and has one `..` over, giving `../c`.
TEST(CleanPath, Lexically) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"a/b", "a/b"},
      {"a//b///c", "a/b/c"},
      {"/a/./b/", "/a/b"},
      {"/a/b/c/../../x", "/a/x"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/b/../../../c", "../c"},
      {"/.../..a/a..", "/.../..a/a.."},
      {".a/./b.", ".a/b."},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace kivo
