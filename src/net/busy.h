#pragma once
// A service that is busy (429, 502, 503, 504) is asked again, after the pause its Retry-After
// names (seconds or an HTTP date, at most RETRY_AFTER_CAP_SECONDS) or else the usual backoff.

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/retry.h"
#include "net/http.h"

namespace nuv::net {

inline constexpr double RETRY_AFTER_CAP_SECONDS = 300;

bool is_busy_status(long status);

// The pause a Retry-After value asks for, given the time now; nothing when the value is
// neither a whole number of seconds nor an HTTP date. A date in the past means no pause.
std::optional<double> parse_retry_after(std::string_view value, std::time_t now);
// The pause of a response's Retry-After header, against the clock.
std::optional<double> retry_after(const Response& response);

// A busy answer as a failure, of a kind of its own that retry loops take, carrying the pause
// the service asked for.
class ServiceBusy : public TransferError, public RequestedPause {
 public:
  ServiceBusy(const std::string& message, long status, std::optional<double> pause)
      : TransferError(FailureKind::busy, message), status_(status), pause_(pause) {}
  long status() const { return status_; }
  std::optional<double> pause_seconds() const override { return pause_; }

 private:
  long status_;
  std::optional<double> pause_;
};

inline bool is_busy_failure(const std::exception& e) { return dynamic_cast<const ServiceBusy*>(&e) != nullptr; }

// Throws ServiceBusy when the response is a busy answer; `message` describes it.
void throw_if_busy(const Response& response, const std::string& message);

// Attempts of a request that has no retry loop of its own (versions, metadata, GraphQL).
inline constexpr int BUSY_ATTEMPTS = 4;

// Calls `send` until its answer is not busy or BUSY_ATTEMPTS are used, pausing in between;
// returns the last answer either way, so the caller's handling of statuses is unchanged.
// `report` sees each pause before it starts. `may_wait`, when given, is asked first whether
// the pause the service named (0 when it named none) may be waited out; no ends the loop.
Response send_while_busy(const std::function<Response()>& send, const RetryReport& report = {},
                         const RetryEnvironment& env = default_retry_environment(),
                         const std::function<bool(double seconds)>& may_wait = {});

// A report that hands `note` one line per pause: what the service answered and when `url` is
// asked again.
RetryReport note_busy_pauses(std::function<void(const std::string&)> note, const std::string& url);

}  // namespace nuv::net
