/*
 * Checks that the command-line converters and the setting reader accept and refuse the same kinds
 * of text.
 */
#include "config/converters.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace nuv::config {
namespace {

TEST(Rate, ConverterAndSettingAgreeWithTheParser) {
  EXPECT_EQ(std::get<long long>(rate_value("4M")), 4 * 1024 * 1024);
  EXPECT_THROW(rate_value("fast"), std::invalid_argument);

  // "3k" means 3 * 1024 = 3072, whereas the integer 500 passes through unscaled.
  const Value text = std::string("3k"), number = 500LL, negative = -5LL, junk = std::string("3q");
  EXPECT_EQ(rate_setting(&text), 3072);
  EXPECT_EQ(rate_setting(&number), 500);
  EXPECT_EQ(rate_setting(&negative), std::nullopt);
  EXPECT_EQ(rate_setting(&junk), std::nullopt);
  EXPECT_EQ(rate_setting(nullptr), std::nullopt);
}

// A valid shard comes back as its original text, not as parsed numbers; "5/2" is refused.
TEST(Shard, ConverterKeepsTheTextOfAShard) {
  EXPECT_EQ(std::get<std::string>(shard_value("2/5")), "2/5");
  EXPECT_THROW(shard_value("5/2"), std::invalid_argument);
}

}  // namespace
}  // namespace nuv::config
