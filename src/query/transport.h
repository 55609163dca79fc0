#pragma once
// The requests of the query clients go through this seam so that unit tests can answer them.

#include <functional>

#include "net/http.h"

namespace nuv::query {

using Transport = std::function<net::Response(const net::Request&)>;

// net::perform.
Transport default_transport();

// A body as received, with non-printable bytes escaped, for messages.
std::string printable_body(std::string_view body);

}  // namespace nuv::query
