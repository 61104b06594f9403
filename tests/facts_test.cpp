#include <gtest/gtest.h>

TEST(facts, Builds) {}
