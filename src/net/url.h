#pragma once
// URL helpers shared by the commands, the engine and the HTTP layer.

#include <string>
#include <string_view>
#include <vector>

namespace nuv::net {

// "path" alone without parameters, otherwise "path?p1&p2...".
std::string build_url(std::string_view path, const std::vector<std::string>& params = {});

// An address as people type it: without "https://" or "http://" in front, "https://" is meant.
std::string with_scheme(std::string address);
// True when requests to `url` travel unencrypted: its scheme is http, in any case.
bool is_plain_http(std::string_view url);
// The warning for a token about to be sent to such a server address.
std::string unencrypted_token_warning(std::string_view server);

// "scheme://host[:port]" of a URL, and its network location "host[:port]".
std::string url_origin(std::string_view url);
std::string url_netloc(std::string_view url);
// The path of a URL, without query or fragment.
std::string url_path(std::string_view url);
// RFC 3986 reference resolution (a last segment without a trailing "/" is replaced).
std::string url_join(std::string_view base, std::string_view reference);
// Percent-encodes a query value; letters, digits, "-._~" and the characters of `safe` stay.
std::string url_quote(std::string_view text, std::string_view safe = "");
// `text` as exactly one path segment: every byte but letters, digits and "-._~" encoded, and
// "." and ".." encoded whole, so that no value can climb out of the path or end it early.
std::string url_segment(std::string_view text);

}  // namespace nuv::net
