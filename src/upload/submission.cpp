#include "upload/submission.h"

#include <utility>

#include "common/rate.h"
#include "log/log.h"
#include "net/auth_header.h"
#include "net/busy.h"
#include "net/url.h"

namespace nuv::upload {

SubmissionApi::SubmissionApi(const std::string& token, std::string server, bool verify, long long max_bytes_per_second)
    : server_(net::with_scheme(std::move(server))),
      verify_(verify),
      max_bytes_per_second_(max_bytes_per_second) {
  net::add_token_header(headers_, token);
}

// The headers are copied into each request, so a caller can change its own without affecting
// others. The target is used as given, without being joined to the server address.
net::Request SubmissionApi::request(const std::string& method, const std::string& target) const {
  net::Request r;
  r.method = method;
  r.url = target;
  r.headers = headers_;
  r.verify = verify_;
  r.max_answer_bytes = net::ANSWER_BASE_BYTES;
  r.max_bytes_per_second = max_bytes_per_second_;
  return r;
}

SubmissionApi SubmissionApi::shared_by(long long connections) const {
  SubmissionApi shared = *this;
  shared.max_bytes_per_second_ = rate_share(max_bytes_per_second_, connections);
  return shared;
}

std::string SubmissionApi::url(const std::string& path) const { return net::url_join(server_, path); }

RetryReport busy_note(const std::string& url) {
  return net::note_busy_pauses([](const std::string& line) { NUV_DEBUG(log::get_logger("upload-client"), line); }, url);
}

}  // namespace nuv::upload
