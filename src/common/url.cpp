#include "common/url.h"

namespace nuv {

std::string build_url(std::string_view path, const std::vector<std::string>& params) {
  std::string url(path);
  for (size_t i = 0; i < params.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += params[i];
  }
  return url;
}

}  // namespace nuv
