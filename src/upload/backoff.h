#pragma once
// The pauses between attempts of the multipart steps: the k-th pause is drawn from
// [T/2, T) with T = min(PAUSE_CAP_SECONDS, base * 2^k) seconds.

#include <functional>

#include "common/retry.h"

namespace nuv::upload {

constexpr int MAX_RETRIES = 10;  // attempts of each retried step
constexpr int PAUSE_CAP_SECONDS = 60;  // cap of one pause

// A part's attempts: T = 1, 2, 4, ..., 60.
RetryPolicy part_retry_policy();
// Listing and completion: T = 2, 4, 8, ..., 60.
RetryPolicy step_retry_policy();

// Interruptible sleeps, and the draw turned so that it lands in [T/2, T) rather than (T/2, T].
// `uniform01` replaces the random source (tests).
RetryEnvironment backoff_environment(std::function<double()> uniform01 = {});

}  // namespace nuv::upload
