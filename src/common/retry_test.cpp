/*
 * Drives backoff_delay, run_with_retries and retry_call without real waiting. Trace supplies a
 * fake sleeper, a fixed random value of 0.5 and a report hook, which write to one list of events.
 * Comparing that list with the expected one checks the order of steps as well as the delays.
 */
#include "common/retry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"

namespace nuv {
namespace {

// Records every step of a retry run as text, with fake sleeps and a fixed random value.
struct Trace {
  // Sleeps and reports share this list, so their relative order shows.
  std::vector<std::string> events;
  RetryEnvironment env() {
    // to_string writes six decimals, so four characters turn 0.750000 into "0.75"; a delay of 10
    // or more would keep fewer decimals.
    return {[this](double s) { events.push_back("sleep " + std::to_string(s).substr(0, 4)); },
            [] { return 0.5; },
            {}};
  }
  RetryReport report() {
    return [this](const RetryNotice& n) {
      events.push_back(std::string("report ") + n.error.what() + " left " + std::to_string(n.attempts_left));
    };
  }
};

bool always(const std::exception&) { return true; }

TEST(BackoffDelay, DoublesUpToTheCapWithJitterShortening) {
  const RetryPolicy policy{10, 1.0, 5.0, 0.5};
  // The cap of 5 replaces 8 at retry 3. Jitter 0.5 with u = 0.5 takes off a quarter: at retry 2, 4
  // * (1 - 0.25) = 3.
  struct Case {
    int retry;
    double u, want;
  } cases[] = {{0, 0.0, 1.0}, {1, 0.0, 2.0}, {2, 0.0, 4.0}, {3, 0.0, 5.0}, {9, 0.0, 5.0},
               {1, 1.0, 1.0}, {2, 0.5, 3.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(backoff_delay(policy, c.retry, c.u), c.want) << c.retry;
  EXPECT_DOUBLE_EQ(backoff_delay({3, 2.0, 60.0, 0.0}, 2, 0.9), 8.0);  // no jitter, no randomness
}

TEST(RunWithRetries, CountsDownReportsSleepsThenTries) {
  Trace trace;
  int calls = 0;
  const int result = retry_call(
      RetryPolicy{3, 1.0, 60.0, 0.5},
      [&] {
        trace.events.push_back("try");
        if (++calls < 3) throw TransferError(FailureKind::transport, "e" + std::to_string(calls));
        return 42;
      },
      always, trace.report(), trace.env());
  EXPECT_EQ(result, 42);
  // Half of the 0.5 jitter shortens each wait by a quarter: 1 becomes 0.75 and 2 becomes 1.50.
  const std::vector<std::string> want = {"try", "report e1 left 2", "sleep 0.75",
                                         "try", "report e2 left 1", "sleep 1.50", "try"};
  EXPECT_EQ(trace.events, want);
}

TEST(RunWithRetries, GivesUpWithTheLastFailure) {
  Trace trace;
  int calls = 0;
  try {
    run_with_retries(
        {2, 1.0, 60.0, 0.0}, [&] { throw TransferError(FailureKind::transport, "fail " + std::to_string(++calls)); }, always,
        trace.report(), trace.env());
    FAIL() << "no failure propagated";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "fail 2");
  }
  // The second failure uses up the attempts, so it is thrown on with neither a report nor a sleep.
  EXPECT_EQ(trace.events, (std::vector<std::string>{"report fail 1 left 1", "sleep 1.00"}));
}

TEST(RunWithRetries, StopsAtOnceOnWhatIsNotRetryable) {
  // Refuses only LocalIoError, so the other cases must stop for a reason other than this
  // predicate.
  const auto retryable = [](const std::exception& e) { return dynamic_cast<const LocalIoError*>(&e) == nullptr; };
  struct Case {
    std::function<void()> attempt;
    int want_calls;
  };
  int calls = 0;
  Trace trace;
  // The thrown 7 is no std::exception: it passes the loop's handler without reaching the
  // predicate.
  const Case cases[] = {
      {[&] { ++calls; throw LocalIoError("disk full"); }, 1},
      {[&] { ++calls; throw Interrupted{}; }, 1},
      {[&] { ++calls; throw 7; }, 1},
  };
  for (const auto& c : cases) {
    // The attempts capture this counter by reference, so each case has to start it from zero.
    calls = 0;
    EXPECT_ANY_THROW(run_with_retries({5, 1.0, 60.0, 0.0}, c.attempt, retryable, trace.report(), trace.env()));
    EXPECT_EQ(calls, c.want_calls);
  }
  EXPECT_TRUE(trace.events.empty());
}

// Inherits from both bases: the loop catches it as a std::exception, then finds the RequestedPause
// side by dynamic_cast.
struct AskingFailure : std::runtime_error, RequestedPause {
  std::optional<double> pause;
  AskingFailure(std::optional<double> p) : std::runtime_error("busy"), pause(p) {}
  std::optional<double> pause_seconds() const override { return pause; }
};

TEST(RunWithRetries, AFailureThatAsksForAPauseGetsItFromTheRequestedSleeper) {
  Trace trace;
  RetryEnvironment env = trace.env();
  // Fills the hook Trace leaves empty, under another label, so the events tell which sleeper ran.
  env.requested_sleep = [&trace](double s) { trace.events.push_back("asked " + std::to_string(s).substr(0, 4)); };
  int calls = 0;
  run_with_retries({4, 1.0, 60.0, 0.0}, [&] {
    ++calls;
    if (calls == 1) throw AskingFailure(7.0);
    if (calls == 2) throw AskingFailure(std::nullopt);  // no pause named: the backoff
    if (calls == 3) throw AskingFailure(-3.0);         // never a negative wait
  }, always, {}, env);
  // The retry number also advances on requested pauses, so the second failure backs off 1 * 2^1 =
  // 2 seconds, not 1. The -3 is raised to 0, and the fourth call returns.
  EXPECT_EQ(trace.events, (std::vector<std::string>{"asked 7.00", "sleep 2.00", "asked 0.00"}));
}

TEST(RunWithRetries, OneAttemptMeansNoRetry) {
  int calls = 0;
  Trace trace;
  EXPECT_THROW(run_with_retries({1, 1.0, 60.0, 0.0}, [&] { ++calls; throw TransferError(FailureKind::transport, "x"); }, always,
                                trace.report(), trace.env()),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The countdown reaches zero before the report step, so nothing is recorded.
  EXPECT_TRUE(trace.events.empty());
}

}  // namespace
}  // namespace nuv
