#include "upload/backoff.h"

#include <utility>

namespace nuv::upload {

namespace {

RetryPolicy policy(double base_seconds) { return {MAX_RETRIES, base_seconds, PAUSE_CAP_SECONDS, 0.5}; }

}  // namespace

RetryPolicy part_retry_policy() { return policy(1); }
RetryPolicy step_retry_policy() { return policy(2); }

RetryEnvironment backoff_environment(std::function<double()> uniform01) {
  RetryEnvironment env = default_retry_environment();
  std::function<double()> draw = uniform01 ? std::move(uniform01) : env.uniform01;
  // The helper shortens a pause by jitter * u; with 1 - u the pause is T * (0.5 + u / 2).
  env.uniform01 = [draw] { return 1.0 - draw(); };
  return env;
}

}  // namespace nuv::upload
