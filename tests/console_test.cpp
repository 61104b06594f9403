/*
 * Checks the text of log_prefix() under several time zones. The zone is process-wide state in TZ,
 * so a fixture saves it before each test and puts it back afterwards.
 */
#include "console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kivo {
namespace {

class ZoneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied, because setenv may invalidate what getenv returned; nullopt records that TZ was
    // unset.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneFixture, LogPrefixIsLocalDateAndTime) {
  const std::time_t when = 1797903249;  // 2026-12-22 01:34:09 UTC
  struct Case {
    const char* zone;
    const char* want;
  } cases[] = {
      {"UTC", "2026/12/22 01:34:09 "},
      {"UTC+5", "2026/12/21 20:34:09 "},
      {"UTC-13", "2026/12/22 14:34:09 "},
  };
  for (const Case& c : cases) {
    // POSIX zone signs run backwards: UTC+5 is five hours behind UTC, so 01:34:09 becomes 20:34:09
    // the day before.
    setenv("TZ", c.zone, 1);
    EXPECT_EQ(log_prefix(when), c.want) << c.zone;
  }
}

TEST_F(ZoneFixture, LogPrefixPadsEveryField) {
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(log_prefix(0), "1970/01/01 00:00:00 ");
}

}  // namespace
}  // namespace kivo
