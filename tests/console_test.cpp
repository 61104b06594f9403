#include <gtest/gtest.h>

TEST(console, Builds) {}
