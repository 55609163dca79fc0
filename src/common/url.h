#pragma once
// URL helpers shared by the commands and the engine.

#include <string>
#include <string_view>
#include <vector>

namespace nuv {

// "path" alone without parameters, otherwise "path?p1&p2...".
std::string build_url(std::string_view path, const std::vector<std::string>& params = {});

// An address as people type it: without "https://" or "http://" in front, "https://" is meant.
std::string with_scheme(std::string address);
// True when requests to `url` travel unencrypted: its scheme is http, in any case.
bool is_plain_http(std::string_view url);
// The warning for a token about to be sent to such a server address.
std::string unencrypted_token_warning(std::string_view server);

}  // namespace nuv
