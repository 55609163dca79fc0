#include "net/busy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <time.h>

#include "common/strings.h"

namespace nuv::net {

namespace {

// The three date forms HTTP allows: IMF-fixdate, RFC 850 and asctime, all in GMT.
std::optional<std::time_t> parse_http_date(const std::string& text) {
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Cleared for each format, since a failed strptime may leave some fields filled.
    struct tm tm {};
    const char* end = strptime(text.c_str(), format, &tm);
    // Text left after the date refuses the match; timegm reads the fields as UTC whatever the
    // local zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace

bool is_busy_status(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

std::optional<double> parse_retry_after(std::string_view value, std::time_t now) {
  value = trim(value);
  // all_of is true for an empty range, so an empty value must leave before the digit test.
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Digits only; a number too long for any integer is simply very large.
    const auto seconds = parse_whole_number<unsigned long long>(value);
    if (!seconds) return RETRY_AFTER_CAP_SECONDS;
    return std::min(static_cast<double>(*seconds), RETRY_AFTER_CAP_SECONDS);
  }
  const auto when = parse_http_date(std::string(value));
  if (!when) return std::nullopt;
  return std::clamp(std::difftime(*when, now), 0.0, RETRY_AFTER_CAP_SECONDS);
}

std::optional<double> retry_after(const Response& response) {
  const auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  return parse_retry_after(*value, std::time(nullptr));
}

void throw_if_busy(const Response& response, const std::string& message) {
  if (is_busy_status(response.status)) throw ServiceBusy(message, response.status, retry_after(response));
}

Response send_while_busy(const std::function<Response()>& send, const RetryReport& report,
                         const RetryEnvironment& env, const std::function<bool(double seconds)>& may_wait) {
  Response last;
  const RetryPolicy policy{BUSY_ATTEMPTS, 1.0, 30.0, 0.5};
  try {
    run_with_retries(
        policy,
        [&] {
          last = send();
          throw_if_busy(last, "The service is busy (" + last.status_description() + ").");
        },
        [&may_wait](const std::exception& e) {
          const auto* busy = dynamic_cast<const ServiceBusy*>(&e);
          return busy && (!may_wait || may_wait(busy->pause_seconds().value_or(0)));
        },
        report, env);
  } catch (const ServiceBusy&) {
    // Out of attempts: the caller sees the busy answer itself.
  }
  return last;
}

RetryReport note_busy_pauses(std::function<void(const std::string&)> note, const std::string& url) {
  // The closure holds its own note and url, since it outlives this call.
  return [note = std::move(note), url](const RetryNotice& notice) {
    note(std::string(notice.error.what()) + " Asking " + url + " again in " + std::to_string(notice.delay_seconds) +
         " seconds.");
  };
}

}  // namespace nuv::net
