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

std::string with_scheme(std::string address) {
  if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0) address = "https://" + address;
  return address;
}

}  // namespace nuv
