#pragma once
// One run of the upload command: resolving entries to submission URLs and local files, the
// simple upload, the multipart protocol, abort and delete.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "upload/xml.h"

namespace nuv::log {
class ProgressBar;
}

namespace nuv::upload {

constexpr int MAX_RETRIES = 10;
constexpr int MAX_TIMEOUT = 60;  // seconds, cap of one backoff pause
constexpr long long MIN_PARTSIZE = 5242880;
extern const std::vector<std::string> DEFAULT_METADATA;  // "project_id", "file_name"

// The system's memory page size.
long long page_size();
// The smallest multiple of `page` strictly greater than max(requested, MIN_PARTSIZE).
long long aligned_part_size(long long requested, long long page);

// Backoff before the next attempt, drawn from [T/2, T) with T = min(MAX_TIMEOUT, 2^(MAX_RETRIES - tries)).
// Internal, for tests only: the environment variable NUV_INTERNAL_BACKOFF_SCALE multiplies T.
double get_sleep_time(int tries);
// The same with the random draw r in [0, 1) given, and no scaling.
double get_sleep_time(int tries, double r);

// A response body for a message: printable text as received, other bytes escaped.
std::string printable(std::string_view body);

// One resolved file.
struct FileEntity {
  std::optional<std::string> node_id;
  std::optional<std::string> url;
  std::optional<std::string> file_path;
  std::optional<long long> file_size;
  std::optional<std::string> upload_id;
};

// An open file as a streamed request body that moves a progress bar as it is read.
class Stream {
 public:
  Stream(int fd, log::ProgressBar* pbar, long long filesize);
  // Up to `max` bytes into `buffer`; never more than `filesize` in all. 0 at the end or on a
  // read error (see error()).
  size_t read(char* buffer, size_t max);
  // The read error, if one ended the body early.
  const std::optional<std::string>& error() const { return error_; }

 private:
  int fd_;
  log::ProgressBar* pbar_;
  long long filesize_;
  long long sent_ = 0;
  std::optional<std::string> error_;
};

// Sends one part from a read-only map of [offset, offset + length); true once stored, false
// after MAX_RETRIES failed attempts. Throws Interrupted on Ctrl-C. Run by the part workers.
bool upload_multipart(const std::string& file_path, long long offset, long long length,
                      const std::string& url, const std::string& upload_id, long long part_number,
                      const net::Headers& headers, bool verify);

class NUVUploadClient {
 public:
  NUVUploadClient(const std::string& token, long long processes, const std::string& server,
                  long long upload_part_size, bool multipart = true,
                  nlohmann::json files = nlohmann::json::array(), bool verify = true,
                  std::string manifest_name = "");

  // GraphQL look-ups.
  net::Response _get_node_metadata_via_graphql(
      const std::string& node_id, const std::string& node_type = "node",
      const std::vector<std::string>& fields = DEFAULT_METADATA);
  std::string _get_node_type(const std::string& node_id);
  nlohmann::json get_metadata(const std::string& node_id, const std::string& field);

  // Resolves `files` into `file_entities`; logs the first failure and returns false.
  bool get_files(const std::string& action = "download");
  void load_file(const FileEntity& entity);

  // The upload action, with the resume prompt.
  void upload();
  // Deletes every resolved entry's uploaded file.
  void delete_files();
  // Aborts the multipart upload of every resolved entry.
  void abort();

  // Simple upload of the current file.
  void _upload();
  // Removes the resume file if one exists.
  void cleanup();

  // Multipart upload of the current file and its steps.
  void multipart_upload();
  bool initiate();
  void check_multipart();
  // The server's list (also kept in `multiparts`), or null for an answer worth retrying.
  const Multiparts* list_parts();
  void upload_parts();
  void complete();
  // Runs the steps after initiation; a failure saves the resume file and goes no further.
  void handle_multipart(const std::function<void()>& steps);

  net::Headers headers;
  std::string manifest_name;
  bool verify;
  nlohmann::json files;
  std::deque<nlohmann::json> incompleted;
  std::string server;
  bool multipart;
  std::optional<std::string> upload_id;
  long long processes;
  long long upload_part_size;
  std::map<std::string, nlohmann::json> _metadata;
  std::string resume_path;
  std::string graphql_url;
  std::vector<FileEntity> file_entities;

  std::optional<std::string> node_id;
  std::optional<std::string> url;
  std::optional<std::string> file_path;
  std::optional<long long> file_size;

  std::optional<Multiparts> multiparts;
  long long completed = 0;
  long long total_parts = 0;

 private:
  net::Request request(const std::string& method, const std::string& url) const;
  std::string resolve_local_path(const nlohmann::json& entry, const std::string& id);
};

}  // namespace nuv::upload
