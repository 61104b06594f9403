/*
 * Checks the text http_date gives for three Unix times.
 */
#include "http_date.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(HttpDate, IsImfFixdate) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 2000 divides by 400, so it has a leap day.
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace
}  // namespace kivo
