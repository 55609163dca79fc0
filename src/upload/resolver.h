#pragma once
// Manifest and resume entries to resolved files: the submission URL from the project id, the
// local file by the path rules, with GraphQL look-ups for what an entry leaves out.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/unique_fd.h"

#include "upload/lookup.h"
#include "upload/submission.h"

namespace nuv::upload {

// Where a file goes in the service.
struct SubmissionTarget {
  std::string node_id;
  std::string url;
};

// What makes a file the same file: taken when it is opened for sending, compared after the
// last byte.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// An open regular file and its identity at opening.
struct OpenedLocalFile {
  UniqueFd fd;
  FileIdentity identity;
};

// Opens `path` for reading when it is a regular file (a link to one included) and throws
// LocalIoError, naming it, for anything else (FIFO, device, socket, folder), which is never
// opened in a way that can block.
OpenedLocalFile open_regular_file(const std::string& path);
// The identity of what `path` names now, or nothing when it names no file.
std::optional<FileIdentity> identity_at(const std::string& path);
// The identity of an open file. Throws LocalIoError.
FileIdentity identity_of(int fd, const std::string& path);

// The file's identity is not what it was when it was opened for sending.
class FileChanged : public TransferError {
 public:
  FileChanged(const std::string& path, const std::string& node_id);
};

// A file ready to send.
struct ResolvedFile {
  SubmissionTarget target;
  std::string path;                      // the local file
  long long size = 0;                    // its size at resolution
  std::optional<std::string> upload_id;  // an unfinished multipart upload to continue
  std::optional<long long> part_size;    // the part size that upload was started with
  // Set once it is opened for sending: every byte sent is read through `fd`.
  int fd = -1;
  FileIdentity identity;
};

// Throws FileChanged unless the open file and what its path names now are both still the
// file as it was opened.
void check_unchanged(const ResolvedFile& file);

// Why an entry could not be resolved.
struct ResolutionFailure {
  FailureKind kind = FailureKind::transport;
  std::string message;
};

// The entries resolved before the first failure, and that failure.
template <class T>
struct Resolution {
  std::vector<T> resolved;
  std::optional<ResolutionFailure> failure;
};

class Resolver {
 public:
  Resolver(const SubmissionApi& api, MetadataLookup& lookup);

  // Each throws for an entry that cannot be resolved (TransferError, LocalIoError,
  // MissingKeyError, the HTTP layer's errors).
  SubmissionTarget target(const nlohmann::json& entry);
  ResolvedFile file(const nlohmann::json& entry);

  // Resolves entries in order and stops at the first that fails.
  Resolution<SubmissionTarget> targets(const std::vector<nlohmann::json>& entries);
  Resolution<ResolvedFile> files(const std::vector<nlohmann::json>& entries);

 private:
  std::string local_path(const nlohmann::json& entry, const std::string& id);
  std::string service_name(const std::string& id);

  const SubmissionApi& api_;
  MetadataLookup& lookup_;
};

}  // namespace nuv::upload
