#include <gtest/gtest.h>

TEST(server, Builds) {}
