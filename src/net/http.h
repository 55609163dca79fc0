#pragma once
// The one HTTP layer of the program, over libcurl. Nothing else includes curl.
// Every call has its own easy handle, but the process keeps one share of name look-ups, TLS
// sessions and idle connections, so calls to the same server reuse a connection while it
// delivers (a forked child starts a share of its own and never touches its parent's). Certificate
// verification is on unless a request turns it off; SSL_CERT_FILE / CURL_CA_BUNDLE and
// SSL_CERT_DIR are honoured, as are the usual proxy variables. Ctrl-C aborts a request
// promptly with nuv::Interrupted.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace nuv::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // A request body held by the caller for the length of the call (JSON, XML, a mapped part).
  std::string_view body;
  // Or a streamed body: called for up to `max` bytes, returns how many were written (0 ends).
  std::function<size_t(char* buffer, size_t max)> body_reader;
  long long body_length = -1;  // announced Content-Length for body_reader; -1: chunked
  bool verify = true;
  long connect_timeout_seconds = 60;
  // Once connected, a request that neither sends nor receives a byte for this long fails.
  // 0 or less: the process-wide stall limit; a positive value may only shorten it.
  long read_timeout_seconds = 0;
  int connect_retries = 0;         // extra attempts after a failed connection
  // Stop as soon as the headers have arrived; the body is never read (except the body of a
  // status of 400 or above, which is collected into Response::body for the error message).
  bool headers_only = false;
  // Polled about once a second and on every progress step; true ends the transfer quietly
  // (the call returns what arrived so far), for callers that stop a download from outside.
  std::function<bool()> should_abort;
  // perform only: the most bytes the answer may hold (0: no bound). A longer answer is
  // refused with AnswerTooLarge, so that a runaway service cannot fill the memory.
  std::size_t max_answer_bytes = 0;
  // The most bytes per second this request receives and sends (0: as fast as it goes).
  long long max_bytes_per_second = 0;
  // Asked as body bytes arrive, with whether this request opened its connection: false
  // closes the connection once this request ends, so that the next one starts afresh (a
  // kept connection held down by loss may deliver far less than a new one).
  std::function<bool(bool new_connection)> keep_connection;
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase, e.g. "Not Found"
  Headers headers;     // as received
  std::string body;    // the whole body (perform), or the body of an error status (stream)
  bool new_connection = false;  // the request opened a connection rather than reusing one

  // Header names compare without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // "404 Not Found" style: begins with the numeric status.
  std::string status_description() const;
};

// No response arrived: name look-up, connect, TLS or time-out before the status line.
class ConnectError : public std::runtime_error {
 public:
  explicit ConnectError(const std::string& cause) : std::runtime_error(cause) {}
};

// The response started but the body broke off (reset, stall, refused write).
class ConnectionError : public std::runtime_error {
 public:
  explicit ConnectionError(const std::string& cause) : std::runtime_error(cause) {}
};

// An answer longer than its request's max_answer_bytes; the rest of it was not read.
class AnswerTooLarge : public ClientError {
 public:
  AnswerTooLarge(const std::string& url, std::size_t limit);
};

// The most bytes of an error status's body kept for messages (the rest is not read).
inline constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;

// A bound for a JSON or XML answer about `items` things (ids, parts): ANSWER_BASE_BYTES for
// the answer's frame and whatever a single answer holds, plus `per_item` bytes for each.
inline constexpr std::size_t ANSWER_BASE_BYTES = 4 << 20;
std::size_t answer_limit(std::size_t items, std::size_t per_item);

// Collects a body up to a bound: keeps what fits and tells once more came.
class BoundedBody {
 public:
  explicit BoundedBody(std::size_t limit) : limit_(limit) {}
  // False once the body has passed the bound; the bytes past it are not kept.
  bool append(std::string_view data);
  // Room for the length an answer announces, within the bound and at most EXPECT_MAX_BYTES:
  // a large answer then grows in place instead of being copied as it doubles.
  void expect(std::string_view content_length);
  static constexpr std::size_t EXPECT_MAX_BYTES = std::size_t{64} << 20;
  bool overflowed() const { return overflowed_; }
  std::size_t capacity() const { return text_.capacity(); }
  std::string& text() { return text_; }

 private:
  std::size_t limit_;
  std::string text_;
  bool overflowed_ = false;
};

// Seconds without a byte either way after which any request fails: 60, or the value of the
// internal test knob NUV_INTERNAL_STALL_SECONDS (a whole number of at least 1).
long stall_limit_seconds();
// The stall limit that the knob's text gives (null: not set).
long stall_limit_from(const char* knob);

// A request whose transfer stays below SLOW_BYTES_PER_SECOND for slow_window_seconds() on end
// fails like a stall: a trickle of bytes, which resets the stall watch, must not keep it
// alive for ever.
inline constexpr long SLOW_BYTES_PER_SECOND = 1024;
// 60, or the value of the internal test knob NUV_INTERNAL_SLOW_SECONDS (a whole number of at
// least 1).
long slow_window_seconds();

// Sends the request and reads the whole body.
Response perform(const Request& request);

// Sends the request and hands body data to `on_data` as it arrives, but only for statuses
// below 400; for 400 and above the body is collected into Response::body instead.
// `on_headers` (optional) sees the response once its headers are complete; return false to
// stop without reading the body. `on_data` returning false also stops the transfer cleanly.
Response stream(const Request& request,
                const std::function<bool(const char* data, size_t size)>& on_data,
                const std::function<bool(const Response&)>& on_headers = {});

}  // namespace nuv::net
