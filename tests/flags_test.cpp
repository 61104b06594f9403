#include <gtest/gtest.h>

TEST(flags, Builds) {}
