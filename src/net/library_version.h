#pragma once
// The version of the libcurl the program runs with (which may be newer than the one it was
// built against), for bug reports.

#include <string>

namespace nuv::net {

// "7.88.1", as the loaded libcurl reports it.
std::string curl_library_version();

}  // namespace nuv::net
