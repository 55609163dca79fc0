#include "upload/backoff.h"
#include "common/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace nuv::upload {
namespace {

// The pauses of a step that never succeeds, with the random draw fixed at `r`.
std::vector<double> pauses(const RetryPolicy& policy, double r) {
  RetryEnvironment env = backoff_environment([r] { return r; });
  std::vector<double> slept;
  env.sleep = [&](double s) { slept.push_back(s); };
  int attempts = 0;
  EXPECT_THROW(run_with_retries(
                   policy, [&] { ++attempts; throw TransferError(FailureKind::transport, "no"); },
                   [](const std::exception&) { return true; }, {}, env),
               std::runtime_error);
  EXPECT_EQ(attempts, MAX_RETRIES);
  return slept;
}

TEST(Backoff, DrawnFromHalfToFullCap) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<double> caps;
  };
  const Case cases[] = {
      {"parts", part_retry_policy(), {1, 2, 4, 8, 16, 32, 60, 60, 60}},
      {"list and complete", step_retry_policy(), {2, 4, 8, 16, 32, 60, 60, 60, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto low = pauses(c.policy, 0.0), mid = pauses(c.policy, 0.5), high = pauses(c.policy, 0.999999);
    ASSERT_EQ(low.size(), c.caps.size());
    for (size_t i = 0; i < c.caps.size(); ++i) {
      EXPECT_DOUBLE_EQ(low[i], c.caps[i] / 2);
      EXPECT_DOUBLE_EQ(mid[i], c.caps[i] * 0.75);
      EXPECT_LT(high[i], c.caps[i]);
    }
  }
  // The real random source stays within [T/2, T): T = 8 for the fourth pause of a part.
  const RetryEnvironment env = backoff_environment();
  for (int i = 0; i < 50; ++i) {
    const double t = backoff_delay(part_retry_policy(), 3, env.uniform01());
    EXPECT_GE(t, 4.0);
    EXPECT_LT(t, 8.0);
  }
}

}  // namespace
}  // namespace nuv::upload
