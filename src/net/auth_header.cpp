#include "net/auth_header.h"

namespace nuv::net {

void add_token_header(Headers& headers, const std::optional<std::string>& token) {
  if (token) headers.emplace_back("X-Auth-Token", *token);
}

}  // namespace nuv::net
