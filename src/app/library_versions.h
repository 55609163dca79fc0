#pragma once
// The versions of the libraries that do the transfers, as loaded at run time: a bug report
// made from a --debug log then says which ones were in use.

#include <string>

namespace nuv::app {

struct LibraryVersions {
  std::string curl;
  std::string openssl;
  std::string libarchive;
};

LibraryVersions library_versions();

// "Using libcurl 7.88.1, OpenSSL 3.0.19 and libarchive 3.6.2."
std::string library_versions_line(const LibraryVersions& versions);

}  // namespace nuv::app
