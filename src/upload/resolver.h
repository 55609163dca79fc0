#pragma once
// Manifest and resume entries to resolved files: the submission URL from the project id, the
// local file by the path rules, with GraphQL look-ups for what an entry leaves out.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"

#include "upload/lookup.h"
#include "upload/submission.h"

namespace nuv::upload {

// Where a file goes in the service.
struct SubmissionTarget {
  std::string node_id;
  std::string url;
};

// A file ready to send.
struct ResolvedFile {
  SubmissionTarget target;
  std::string path;                      // the local file
  long long size = 0;                    // its size at resolution
  std::optional<std::string> upload_id;  // an unfinished multipart upload to continue
  std::optional<long long> part_size;    // the part size that upload was started with
};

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
