/*
 * Builds the default settings afresh at each call, one group per command plus a shared one, and
 * finds a single group by searching that same list, so the two answers cannot differ. The process
 * count is read from the machine once and then kept, whereas the home directory is looked up again
 * at each call.
 */
#include "config/defaults.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace nuv::config {

namespace {

std::string home_directory() {
#ifdef _WIN32
  // A variable that is set but empty counts as unset, so the search goes on to the next name.
  for (const char* name : {"USERPROFILE", "HOME"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
#else
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
#endif
}

}  // namespace

std::string user_default_config_location() {
  std::string home = home_directory();
  if (home.empty()) return {};
  // "/home/u" gains a slash before the file name is added, while "/" stays as it is.
  if (home.back() != '/' && home.back() != '\\') home += '/';
  return home + USER_CONFIG_FILE_NAME;
}

long long processes() {
  static const long long count = [] {
    // hardware_concurrency() gives 0 when the count is unknown, which the clamp turns into 1; 16
    // becomes 8.
    const long long reported = std::thread::hardware_concurrency();
    return std::clamp(reported, 1LL, 8LL);
  }();
  return count;
}

std::vector<std::pair<std::string, ValueMap>> defaults() {
  ValueMap common;
  common.set("server", std::string(DEFAULT_SERVER));
  common.set("n_processes", processes());

  ValueMap download;
  download.set("dir", std::string("."));
  download.set("save_interval", SAVE_INTERVAL);
  download.set("http_chunk_size", HTTP_CHUNK_SIZE);
  download.set("no_segment_md5sums", false);
  download.set("no_file_md5sum", false);
  download.set("no_verify", false);
  download.set("no_related_files", false);
  download.set("no_annotations", false);
  download.set("no_auto_retry", false);
  download.set("retry_amount", 1LL);
  download.set("wait_time", 5.0);
  download.set("latest", false);

  ValueMap upload;
  upload.set("path", std::string("."));
  upload.set("upload_part_size", UPLOAD_PART_SIZE);
  upload.set("insecure", false);
  upload.set("disable_multipart", false);

  return {{"common", std::move(common)},
          {"download", std::move(download)},
          {"upload", std::move(upload)}};
}

ValueMap default_group(const std::string& group) {
  for (auto& [name, values] : defaults())
    if (name == group) return std::move(values);
  return {};
}

}  // namespace nuv::config
