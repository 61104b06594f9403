#include <gtest/gtest.h>

TEST(page, Builds) {}
