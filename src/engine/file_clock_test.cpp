#include "engine/file_clock.h"

#include <gtest/gtest.h>

#include "engine/const.h"
#include "net/http.h"

namespace nuv::engine {
namespace {

TEST(FileClock, PausesFitUntilTheTimeIsSpent) {
  FileClock clock(10);
  EXPECT_TRUE(clock.allows(10));
  EXPECT_FALSE(clock.allows(10.5));
  clock.lose(4);
  clock.lose(-3);  // nothing is ever given back
  EXPECT_DOUBLE_EQ(clock.left(), 6);
  EXPECT_FALSE(clock.allows(7));
  clock.lose(6);
  EXPECT_TRUE(clock.spent());
  EXPECT_DOUBLE_EQ(file_time_limit_seconds(), FILE_TIME_STALL_LIMITS * static_cast<double>(net::stall_limit_seconds()));
}

TEST(FileClock, AnAttemptCostsWhatItsBytesDoNotPayFor) {
  struct Case {
    const char* what;
    double seconds;
    std::int64_t delivered;
    double cost;
  } cases[] = {
      {"a stall after a few bytes", 60, 10000, 60 - 10000 / PROGRESS_BYTES_PER_SECOND},
      {"nothing at all", 2.5, 0, 2.5},
      {"a fast answer cut short", 0.01, 65536, 0},
      {"a long answer broken off", 100, 1 << 30, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(attempt_cost(c.seconds, c.delivered), c.cost) << c.what;
}

}  // namespace
}  // namespace nuv::engine
