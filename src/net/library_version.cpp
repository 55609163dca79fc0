/*
 * Asks the loaded libcurl for its version, giving "unknown" when none is reported.
 */
#include "net/library_version.h"

#include <curl/curl.h>

namespace nuv::net {

std::string curl_library_version() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->version ? info->version : "unknown";
}

}  // namespace nuv::net
