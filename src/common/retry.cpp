/*
 * Runs an attempt in a loop until it succeeds or its failure may not be retried, waiting between
 * tries. The wait is the one the failure itself asks for, or else a capped exponential backoff
 * with jitter. Sleeping and randomness come in through RetryEnvironment, whose default scales
 * backoff waits but not requested ones.
 */
#include "common/retry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "common/interrupt.h"

namespace nuv {

double backoff_delay(const RetryPolicy& policy, int retry, double uniform01) {
  const double jitter = std::clamp(policy.jitter, 0.0, 1.0);
  const double u = std::clamp(uniform01, 0.0, 1.0);
  // With base 1 and cap 60, retry 5 gives 32 and retry 6 gives 60, not 64.
  const double full = std::min(policy.cap_seconds, policy.base_seconds * std::pow(2.0, std::max(retry, 0)));
  return std::max(0.0, full * (1.0 - jitter * u));
}

double retry_pause_scale() {
  // Read once per process; later changes to the variable have no effect.
  static const double scale = [] {
    const char* v = std::getenv("NUV_INTERNAL_BACKOFF_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    return (end && *end == '\0' && s >= 0) ? s : 1.0;
  }();
  return scale;
}

RetryEnvironment default_retry_environment() {
  return {[](double seconds) { sleep_interruptible(seconds * retry_pause_scale()); }, [] {
            thread_local std::mt19937_64 rng{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
          },
          [](double seconds) { sleep_interruptible(seconds); }};
}

void run_with_retries(const RetryPolicy& policy, const std::function<void()>& attempt,
                      const RetryablePredicate& retryable, const RetryReport& report,
                      const RetryEnvironment& env) {
  // Zero or negative attempts still mean one try.
  int attempts_left = std::max(policy.attempts, 1);
  for (int retry = 0;; ++retry) {
    try {
      attempt();
      return;
    } catch (const std::exception& error) {
      --attempts_left;
      if (attempts_left <= 0 || !retryable || !retryable(error)) throw;
      // The thrown type must inherit from both classes for this cast to succeed.
      const auto* asked = dynamic_cast<const RequestedPause*>(&error);
      const std::optional<double> requested = asked ? asked->pause_seconds() : std::nullopt;
      // cap_seconds does not limit a requested pause.
      const double delay =
          requested ? std::max(0.0, *requested) : backoff_delay(policy, retry, env.uniform01 ? env.uniform01() : 0.0);
      if (report) report(RetryNotice{error, attempts_left, delay});
      const auto& sleep = requested && env.requested_sleep ? env.requested_sleep : env.sleep;
      if (sleep) sleep(delay);
    }
  }
}

}  // namespace nuv
