/*
 * Gathers the version strings of three libraries into one struct and, as a separate step, turns
 * such a struct into a sentence.
 */
#include "app/library_versions.h"

#include <archive.h>
#include <openssl/crypto.h>

#include "net/library_version.h"

namespace nuv::app {

namespace {

// libarchive names itself: "libarchive 3.6.2".
std::string libarchive_version() {
  std::string text = archive_version_string();
  const std::string prefix = "libarchive ";
  // Only a prefix at the very start is cut, so text without it comes back whole.
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  return text;
}

}  // namespace

LibraryVersions library_versions() {
  return LibraryVersions{net::curl_library_version(), OpenSSL_version(OPENSSL_VERSION_STRING),
                         libarchive_version()};
}

std::string library_versions_line(const LibraryVersions& versions) {
  return "Using libcurl " + versions.curl + ", OpenSSL " + versions.openssl + " and libarchive " +
         versions.libarchive + ".";
}

}  // namespace nuv::app
