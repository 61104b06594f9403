#include <gtest/gtest.h>

TEST(blackbox, Builds) {}
