/*
 * Assembles request URLs and classifies addresses by scheme. One case-insensitive prefix test
 * serves both with_scheme and is_plain_http, so they agree on what counts as http. Parameters are
 * joined exactly as given, with no escaping.
 */
#include "common/url.h"

#include <strings.h>

namespace nuv {

std::string build_url(std::string_view path, const std::vector<std::string>& params) {
  std::string url(path);
  for (size_t i = 0; i < params.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += params[i];
  }
  return url;
}

namespace {

bool starts_without_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::string with_scheme(std::string address) {
  if (!starts_without_case(address, "https://") && !starts_without_case(address, "http://"))
    address = "https://" + address;
  return address;
}

bool is_plain_http(std::string_view url) { return starts_without_case(url, "http://"); }

std::string unencrypted_token_warning(std::string_view server) {
  return "The token will be sent unencrypted, since the server address " + std::string(server) +
         " starts with http://; anyone on the way can read it. Use an https:// address to keep "
         "it secret.";
}

}  // namespace nuv
