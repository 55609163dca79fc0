#include "config/converters.h"

#include "cli/argparse.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace nuv::config {
namespace {

std::string count_error(Value (*convert)(const std::string&), const std::string& text) {
  try {
    convert(text);
  } catch (const cli::ArgumentTypeError& e) {
    return e.what();
  }
  return "taken";
}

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

TEST(Shard, ConverterKeepsTheTextOfAShardAndSaysHowKCounts) {
  EXPECT_EQ(std::get<std::string>(shard_value("2/5")), "2/5");
  for (const char* bad : {"5/2", "0/4", "-1/4", "1/0", "x"}) {
    try {
      shard_value(bad);
      ADD_FAILURE() << bad << " taken";
    } catch (const cli::ArgumentTypeError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) +
                                           "' is not a shard: give K/N with whole numbers, K counting from 1 to N (1/4, 2/4, 3/4, 4/4)");
    }
  }
}

TEST(CountsAndSizes, TakeTheirRangeAndSuffixesAndRefuseTheRestSayingSo) {
  using Converter = Value (*)(const std::string&);
  struct Case {
    Converter convert;
    const char* text;
    long long want;  // -1: refused
  };
  const Case cases[] = {
      {positive_count, "4", 4},          {positive_count, "0", -1},       {positive_count, "-1", -1},
      {positive_count, "2k", -1},        {non_negative_count, "0", 0},    {non_negative_count, "-1", -1},
      {positive_size, "4M", 4 << 20},    {positive_size, "32m", 32 << 20}, {positive_size, "1.5K", 1536},
      {positive_size, "1G", 1LL << 30},  {positive_size, "100", 100},     {positive_size, "0", -1},
      {positive_size, "-4M", -1},        {positive_size, "4T", -1},       {non_negative_size, "0", 0},
      {non_negative_size, "8K", 8192},
  };
  for (const auto& c : cases) {
    if (c.want >= 0) {
      EXPECT_EQ(std::get<long long>(c.convert(c.text)), c.want) << c.text;
      continue;
    }
    try {
      c.convert(c.text);
      ADD_FAILURE() << c.text << " taken";
    } catch (const cli::ArgumentTypeError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(" or more"), std::string::npos) << message;
      EXPECT_NE(message.find("not '" + std::string(c.text) + "'"), std::string::npos) << message;
    }
  }
  EXPECT_STREQ(count_error(positive_count, "0").c_str(), "must be a whole number of 1 or more, not '0'");
  EXPECT_STREQ(count_error(non_negative_count, "-1").c_str(), "must be a whole number of 0 or more, not '-1' (0: no retry)");
}

}  // namespace
}  // namespace nuv::config
