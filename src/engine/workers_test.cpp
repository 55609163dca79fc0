#include "engine/workers.h"

#include <gtest/gtest.h>

namespace nuv::engine {
namespace {

constexpr std::int64_t M = 1 << 20;

TEST(PlanTakeOver, PicksTheLongestToFinishAndSplitsByRate) {
  struct Case {
    const char* what;
    std::vector<BusyRange> busy;
    std::optional<double> own;
    std::optional<TakeOverPlan> expected;
  } cases[] = {
      {"both end together", {{0, 10 * M, 1.0 * M}}, 4.0 * M, TakeOverPlan{0, 2 * M}},
      {"the longest to finish, not the largest", {{0, 10 * M, 10.0 * M}, {M, 5 * M, 1.0 * M}}, 1.0 * M,
       TakeOverPlan{1, 3 * M}},
      {"below a tenth of the median keeps what it claimed", {{3 * M, 8 * M, 50e3}, {0, 8 * M, 4.0 * M}}, 4.0 * M,
       TakeOverPlan{0, 3 * M}},
      {"stalled", {{0, 2 * M, 1.0 * M}, {5, 4 * M, 0.0}}, 1.0 * M, TakeOverPlan{1, 5}},
      {"not measured yet counts at the median", {{0, 8 * M, std::nullopt}, {0, 2 * M, 2.0 * M}}, 2.0 * M,
       TakeOverPlan{0, 4 * M}},
      {"own rate not measured yet", {{0, 6 * M, 1.0 * M}, {0, 6 * M, 3.0 * M}}, std::nullopt, TakeOverPlan{0, 2 * M}},
      {"nothing measured halves the largest", {{0, 3 * M, std::nullopt}, {0, 8 * M, std::nullopt}}, std::nullopt,
       TakeOverPlan{1, 4 * M}},
      {"piece too short", {{0, 3 * M / 2, 1.0 * M}}, 1.0 * M, std::nullopt},
      {"nothing busy", {}, 1.0 * M, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto plan = plan_take_over(c.busy, c.own, M);
    ASSERT_EQ(plan.has_value(), c.expected.has_value()) << c.what;
    if (!plan) continue;
    EXPECT_EQ(plan->victim, c.expected->victim) << c.what;
    EXPECT_EQ(plan->split, c.expected->split) << c.what;
  }
}

}  // namespace
}  // namespace nuv::engine
