#include "common/rate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nuv {
namespace {

TEST(Rate, ParsesBytesAndBinarySuffixes) {
  // 1.5M is 1.5 * 1048576 = 1572864; 99999999G, about 1.07e17, is past the 9.0e15 limit.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"1000", 1000},
      {"10K", 10 * 1024},
      {"10k", 10 * 1024},
      {"1.5M", 1572864},
      {"2g", 2LL * 1024 * 1024 * 1024},
      {"0", 0},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1x", std::nullopt},
      {"K", std::nullopt},
      {"1.2.3", std::nullopt},
      {" 5", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999G", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rate(text), expected) << "'" << text << "'";
}

// Plain truncation would give 0, which means no cap.
TEST(Rate, ASmallFractionStillCaps) { EXPECT_EQ(parse_rate("0.1"), 1); }

TEST(Rate, CapLineTellsEachConnectionsShare) {
  EXPECT_EQ(rate_cap_line(2097152, 1), "Rate cap: 2097152 bytes per second for the one connection");
  EXPECT_EQ(rate_cap_line(2097152, 4), "Rate cap: 524288 bytes per second for each of 4 connections");
}

TEST(Rate, SharesSplitTheCapEvenly) {
  EXPECT_EQ(rate_share(0, 4), 0);
  // Rounded down, so 3 * 333 = 999 stays within 1000.
  EXPECT_EQ(rate_share(1000, 3), 333);
  EXPECT_EQ(rate_share(1000, 0), 1000);
  EXPECT_EQ(rate_share(2, 8), 1);
}

}  // namespace
}  // namespace nuv
