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

bool is_plain_http(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  return url.size() >= scheme.size() && ::strncasecmp(url.data(), scheme.data(), scheme.size()) == 0;
}

std::string unencrypted_token_warning(std::string_view server) {
  return "The token will be sent unencrypted, since the server address " + std::string(server) +
         " starts with http://; anyone on the way can read it. Use an https:// address to keep "
         "it secret.";
}

}  // namespace nuv
