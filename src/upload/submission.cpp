#include "upload/submission.h"

#include <utility>

#include "common/strings.h"
#include "net/url.h"

namespace nuv::upload {

SubmissionApi::SubmissionApi(const std::string& token, std::string server, bool verify, long long max_bytes_per_second)
    : headers_{{"X-Auth-Token", std::string(trim(token))}},
      server_(net::with_scheme(std::move(server))),
      verify_(verify),
      max_bytes_per_second_(max_bytes_per_second) {}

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

std::string SubmissionApi::url(const std::string& path) const { return net::url_join(server_, path); }

}  // namespace nuv::upload
