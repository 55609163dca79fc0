#pragma once
// How the upload reaches the service: the token header, the server address and certificate
// checking, shared by every request of one run.

#include <string>

#include "common/retry.h"
#include "net/http.h"

namespace nuv::upload {

class SubmissionApi {
 public:
  // `server` gets "https://" in front unless it starts with "http://" or "https://".
  // `max_bytes_per_second` caps each request (0: no cap): the run's whole cap, which a request
  // alone gets.
  SubmissionApi(const std::string& token, std::string server, bool verify, long long max_bytes_per_second = 0);

  // A request with the token and the run's certificate setting, and no read time-out:
  // uploads and the service's assembly of parts may take long. Its answer is bounded like
  // any JSON or XML answer about one thing.
  net::Request request(const std::string& method, const std::string& url) const;
  // `path` resolved against the server address as a relative reference.
  std::string url(const std::string& path) const;

  // The same access, for one of `connections` requests under way at once: they share the cap.
  SubmissionApi shared_by(long long connections) const;
  long long max_bytes_per_second() const { return max_bytes_per_second_; }

  const std::string& server() const { return server_; }
  const net::Headers& headers() const { return headers_; }
  bool verify() const { return verify_; }

 private:
  net::Headers headers_;
  std::string server_;
  bool verify_;
  long long max_bytes_per_second_;
};

// The debug line of each pause before `url` is asked again (a busy service).
RetryReport busy_note(const std::string& url);

}  // namespace nuv::upload
