#pragma once
// The token on the wire: every request that carries it builds its header here.

#include <optional>
#include <string>

#include "net/http.h"

namespace nuv::net {

// Appends the X-Auth-Token header when a token was given (an empty one included: the service,
// not the client, decides what an empty token may do).
void add_token_header(Headers& headers, const std::optional<std::string>& token);

}  // namespace nuv::net
