/*
 * Checks the pause parser against a fixed time, the set of busy statuses, and the retry loop with
 * scripted answers and callbacks in place of real sleeps.
 */
#include "net/busy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv::net {
namespace {

// 2015-10-21 07:28:00 UTC.
constexpr std::time_t NOW = 1445412480;

// Expected pauses are distances from NOW: 07:28:30 is 30 seconds ahead. 300 and 301 straddle the
// cap, and the long run of nines overflows unsigned long long yet still gives the cap.
TEST(RetryAfter, ParsesSecondsAndDatesAndCapsThePause) {
  struct Case {
    const char* value;
    std::optional<double> want;
  } cases[] = {
      {"2", 2.0},
      {" 120 ", 120.0},
      {"0", 0.0},
      {"300", 300.0},
      {"301", 300.0},
      {"86400", 300.0},
      {"99999999999999999999999999", 300.0},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30.0},     // IMF-fixdate
      {"Wednesday, 21-Oct-15 07:29:00 GMT", 60.0},  // RFC 850
      {"Wed Oct 21 07:28:10 2015", 10.0},           // asctime
      {"Wed, 21 Oct 2015 09:28:00 GMT", 300.0},     // two hours ahead: capped
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0.0},       // already past
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"2 seconds", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:30 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value, NOW), c.want) << c.value;
}

TEST(BusyStatus, OnlyTheOverloadAndGatewayStatuses) {
  for (long status : {429, 502, 503, 504}) EXPECT_TRUE(is_busy_status(status)) << status;
  for (long status : {200, 400, 403, 404, 500, 501}) EXPECT_FALSE(is_busy_status(status)) << status;
}

// The header name is in lower case, so the tests also depend on a look-up that ignores case.
Response answer(long status, std::optional<std::string> retry_after = {}) {
  Response r;
  r.status = status;
  if (retry_after) r.headers.emplace_back("retry-after", *retry_after);
  return r;
}

TEST(SendWhileBusy, PausesAsAskedThenReturnsTheFirstAnswerThatIsNotBusy) {
  std::vector<Response> answers = {answer(429, "7"), answer(503), answer(200)};
  std::vector<std::string> pauses;
  // The callbacks tell the two kinds of pause apart: the 429 brings its own 7 seconds, while the
  // 503 has no header and falls to the backoff.
  RetryEnvironment env{[&](double s) { pauses.push_back("backoff " + std::to_string(int(s))); }, [] { return 0.0; },
                       [&](double s) { pauses.push_back("asked " + std::to_string(int(s))); }};
  size_t sent = 0;
  // at() throws on a fourth request, so asking again after the 200 fails the test.
  const Response r = send_while_busy([&] { return answers.at(sent++); }, {}, env);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(pauses, (std::vector<std::string>{"asked 7", "backoff 2"}));
}

TEST(SendWhileBusy, GivesTheBusyAnswerBackOnceAttemptsRunOutAndLeavesOtherStatusesAlone) {
  RetryEnvironment env{[](double) {}, [] { return 0.0; }, [](double) {}};
  int sent = 0;
  EXPECT_EQ(send_while_busy([&] { ++sent; return answer(503); }, {}, env).status, 503);
  EXPECT_EQ(sent, BUSY_ATTEMPTS);
  sent = 0;
  // 500 is not a busy status, so it comes back after a single request.
  EXPECT_EQ(send_while_busy([&] { ++sent; return answer(500); }, {}, env).status, 500);
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace nuv::net
