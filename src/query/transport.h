#pragma once
// The requests of the query clients go through this seam so that unit tests can answer them.

#include <functional>

#include "net/http.h"

namespace nuv::query {

using Transport = std::function<net::Response(const net::Request&)>;

// net::perform.
Transport default_transport();

// A JSON POST without a read time-out: a query over many ids may take long on a loaded service.
// `body` must outlive the request.
net::Request json_post(const std::string& url, std::string_view body, bool verify);

}  // namespace nuv::query
