#pragma once
// The download client of the NUV data API: grouped downloads of small files as tar archives,
// and big files through the engine, each followed by its related files and annotations.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "florn/client.h"
#include "net/http.h"
#include "query/index.h"

namespace nuv::download {

struct ClientSettings {
  std::optional<std::string> token;
  int n_procs = 1;
  std::string directory = ".";
  bool verify = true;
  std::int64_t http_chunk_size = florn::HTTP_CHUNK_SIZE;
  bool segment_md5sums = true;
  bool file_md5sum = true;
  std::int64_t save_interval = florn::SAVE_INTERVAL;
};

// Groups to fetch again: a failed group as it was, and every file whose MD5 check failed as
// a group of its own.
using Groups = std::vector<std::vector<std::string>>;

struct GroupResult {
  Groups failures;
  std::size_t count = 0;  // files unpacked that passed their check
};

class NUVHTTPDownloadClient : public florn::HTTPClient {
 public:
  static inline const std::string annotation_name = "annotations.txt";

  NUVHTTPDownloadClient(const std::string& uri, query::NUVIndexClient& index_client,
                        const ClientSettings& settings, bool download_related_files = true,
                        bool download_annotations = true);

  GroupResult download_small_groups(const Groups& smalls);

  // The big file, then its related files and annotations.
  void parallel_download(florn::DownloadStream& stream) override;

  void download_related_files(const std::string& file_id);
  void download_annotations(const std::string& file_id);

  // The group's archive on disk (empty path: refused with 403) and the groups to retry.
  std::pair<std::string, Groups> _download_tarfile(const std::vector<std::string>& small_files);
  // Unpacks into base_directory and deletes the archive; the names of the unpacked files.
  std::vector<std::string> _untar_file(const std::string& tarfile_name);
  // File ids whose unpacked file does not match the index's MD5.
  std::vector<std::string> _md5_members(const std::vector<std::string>& members);

  // Where a group archive is written: the last component of the Content-Disposition name
  // inside base_directory, else a time-stamped name in the current directory.
  std::string archive_path(const std::optional<std::string>& content_disposition) const;

  std::string base_uri;
  std::string data_uri;
  bool annotations;
  bool related_files;
  bool md5_check;
  query::NUVIndexClient& nuv_index_client;
  std::string base_directory;

 private:
  // POST to `path` resolved against base_uri; unless the answer is 200 or 203, the same POST
  // under "legacy/". A 200 or 203 answer's body goes to `sink` (opened by `open_sink` with the
  // answer) when given, else into the response. Nothing when no answer came at all.
  std::optional<net::Response> post(
      const std::string& path, const net::Headers& headers, const std::string& json,
      const std::function<bool(const net::Response&)>& open_sink = {},
      const std::function<bool(const char*, size_t)>& sink = {});
};

// The text after the first "=" of a Content-Disposition value, up to a second "=", reduced
// to its last path component; empty when nothing usable is there.
std::string content_disposition_name(const std::string& value);

// Is this archive member the notice of superseded files?
bool is_superseded_notice(const std::string& member);

}  // namespace nuv::download
