#include "upload/backoff.h"

#include <cstdlib>
#include <utility>

namespace nuv::upload {

namespace {

RetryPolicy policy(double base_seconds) {
  const double scale = backoff_scale();
  return {MAX_RETRIES, base_seconds * scale, MAX_TIMEOUT * scale, 0.5};
}

}  // namespace

double backoff_scale() {
  static const double scale = [] {
    const char* v = std::getenv("NUV_INTERNAL_BACKOFF_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    return (end && *end == '\0' && s >= 0) ? s : 1.0;
  }();
  return scale;
}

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
