#pragma once
// The requests of the query clients go through this seam so that unit tests can answer them.

#include <cstddef>
#include <functional>

#include "common/errors.h"
#include "net/http.h"

namespace nuv::query {

// Called from several threads at once when requests overlap.
using Transport = std::function<net::Response(const net::Request&)>;

// Requests of one lookup that may be in flight at once.
inline constexpr size_t MAX_CONCURRENT_QUERIES = 8;

// net::perform.
Transport default_transport();

// A JSON POST under the usual stall limit: a slow answer is fine, a silent one is not.
// `body` must outlive the request; an answer longer than `max_answer_bytes` is refused.
net::Request json_post(const std::string& url, std::string_view body, bool verify, size_t max_answer_bytes);

// The ClientError for a query request that got no answer (or lost it): names the request's
// address and the cause, and says what to check.
ClientError no_answer(const std::string& url, const std::string& cause);

// The failure for an answer that is not the JSON its request expects: names the answer, the
// address and the fault, and says what to do.
TransferError unreadable_answer(const std::string& what, const std::string& url, const std::exception& fault);

// Sends a JSON POST through `transport`; a request that got no answer becomes no_answer().
net::Response post_json(const Transport& transport, const std::string& url, std::string_view body, bool verify,
                        size_t max_answer_bytes);

}  // namespace nuv::query
