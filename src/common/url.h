#pragma once
// URL helpers shared by the download side.

#include <string>
#include <string_view>
#include <vector>

namespace nuv {

// "path" alone without parameters, otherwise "path?p1&p2...".
std::string build_url(std::string_view path, const std::vector<std::string>& params = {});

}  // namespace nuv
