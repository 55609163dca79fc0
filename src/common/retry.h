#pragma once
// Retry with exponential backoff. One order everywhere: after a failed attempt, count down;
// if attempts are left and the failure is retryable, report it (log), sleep, try again;
// otherwise the failure propagates unchanged. Ctrl-C (Interrupted) is never retried and ends
// a sleep at once.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace nuv {

struct RetryPolicy {
  int attempts = 1;           // total tries, including the first
  double base_seconds = 1.0;  // wait after the first failure
  double cap_seconds = 60.0;  // no wait exceeds this
  double jitter = 0.0;        // 0..1: a wait is shortened by up to this fraction, at random
};

// Wait before retry number `retry` (0 for the retry after the first failure):
// min(cap, base * 2^retry) * (1 - jitter * uniform01).
double backoff_delay(const RetryPolicy& policy, int retry, double uniform01);

// What the retry loop hands to the report hook before it sleeps.
struct RetryNotice {
  const std::exception& error;
  int attempts_left;     // tries still to come, at least 1
  double delay_seconds;  // the wait about to start
};

// A failure that names its own pause before the next attempt (a busy service's Retry-After):
// the retry loop waits that long in place of its backoff.
class RequestedPause {
 public:
  virtual ~RequestedPause() = default;
  virtual std::optional<double> pause_seconds() const = 0;
};

// The sleep and the random source, replaceable so tests need no real waits.
struct RetryEnvironment {
  std::function<void(double seconds)> sleep;  // default: sleep_interruptible, scaled
  std::function<double()> uniform01;          // default: uniform in [0, 1)
  // For a pause the failure asked for; default: sleep_interruptible, not scaled, because
  // the service, not our backoff, set it. Empty: `sleep`.
  std::function<void(double seconds)> requested_sleep;
};
RetryEnvironment default_retry_environment();
// For tests only: NUV_INTERNAL_BACKOFF_SCALE multiplies every pause of the default sleeper
// (1 when unset), so fault tests need not wait out real backoffs.
double retry_pause_scale();

using RetryablePredicate = std::function<bool(const std::exception&)>;
using RetryReport = std::function<void(const RetryNotice&)>;

// Runs `attempt` until it returns, the policy's attempts are used up, or a failure is not
// retryable. Only std::exception failures are considered; anything else propagates at once.
void run_with_retries(const RetryPolicy& policy, const std::function<void()>& attempt,
                      const RetryablePredicate& retryable, const RetryReport& report = {},
                      const RetryEnvironment& env = default_retry_environment());

// The same for an attempt that returns a value.
template <class F>
auto retry_call(const RetryPolicy& policy, F&& attempt, const RetryablePredicate& retryable,
                const RetryReport& report = {},
                const RetryEnvironment& env = default_retry_environment()) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    run_with_retries(policy, [&] { attempt(); }, retryable, report, env);
  } else {
    std::optional<Result> result;
    run_with_retries(policy, [&] { result.emplace(attempt()); }, retryable, report, env);
    return std::move(*result);
  }
}

}  // namespace nuv
