#pragma once
// One run of the upload command: the resume prompt, resolving the entries, sending each file
// in one PUT or in parts, and the resume file after a multipart failure; abort and delete.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/outcome.h"
#include "common/shard.h"
#include "upload/lookup.h"
#include "upload/multipart.h"
#include "upload/options.h"
#include "upload/resolver.h"
#include "upload/resume_file.h"
#include "upload/simple.h"
#include "upload/submission.h"

namespace nuv::upload {

class UploadClient {
 public:
  // `manifest_name` names the resume file: the manifest path as typed, or the first file id.
  UploadClient(const UploadOptions& options, std::vector<nlohmann::json> entries,
               const std::string& manifest_name);
  UploadClient(const UploadClient&) = delete;
  UploadClient& operator=(const UploadClient&) = delete;

  // Offers the resume file, then sends every file that resolves; a failed file is logged and
  // the rest go on. One outcome per entry, in entry order, each handed to `known` as soon as
  // it is known (entries after one that cannot be resolved are not tried, and fail with it).
  using OutcomeSink = std::function<void(const FileOutcome&)>;
  std::vector<FileOutcome> upload(const OutcomeSink& known = {});
  // Cancels the multipart upload of every entry that resolves. Throws on a refused abort.
  void abort();
  // Deletes every entry's uploaded file; refusals are logged.
  void remove_files();

  const SubmissionApi& api() const { return api_; }
  const MetadataLookup& lookup() const { return lookup_; }
  const MultipartUploader& multipart_uploader() const { return multipart_; }
  const ResumeFile& resume_file() const { return resume_; }
  // Entries not yet sent, the head being the file in hand.
  const std::deque<nlohmann::json>& pending() const { return pending_; }
  // After a stop (Interrupted) in the middle of a multipart upload: that file, with the bytes
  // of its parts the service holds, failure interrupted.
  const std::optional<FileOutcome>& stopped_file() const { return stopped_; }

 private:
  // The progress of the multipart upload in hand, as the resume file records it.
  struct PartsRecord {
    std::string upload_id;
    long long part_size = 0;
    std::vector<long long> completed;
  };

  void resume_if_asked();
  // Takes out every entry whose id is listed more than once; one failed outcome per such id.
  std::vector<FileOutcome> drop_repeated_ids();
  void abort_recorded_uploads(const std::vector<nlohmann::json>& recorded);
  // Whether a record belongs to this run's shard.
  bool mine(const nlohmann::json& entry) const;
  // Writes the resume file: other shards' records as the file holds them now, then `records_`;
  // removes it when that leaves nothing.
  void write_records();
  // Drops the record of a file sent whole.
  void forget_record(const std::string& id);
  // Each returns the file's outcome, its failure logged.
  FileOutcome send(const ResolvedFile& file);
  FileOutcome send_simple(const ResolvedFile& file);
  FileOutcome send_in_parts(const ResolvedFile& file, long long part_size);
  // The outcomes of the entries from `first` on, which were not tried: they fail with
  // `failure`, the resolution failure of the entry at `first`.
  std::vector<FileOutcome> untried(size_t first, const ResolutionFailure& failure) const;
  long long part_size_for(const ResolvedFile& file) const;
  // A new upload id, or the failure that kept the service from starting one.
  std::optional<std::string> start_upload(const ResolvedFile& file, FileOutcome& outcome);
  void save_resume_file(const PartsRecord& record);
  void tell_how_to_resume(const ResolvedFile& file, const PartsRecord& record) const;
  // The bytes of the file's parts that the record holds as stored.
  static long long kept_bytes(const ResolvedFile& file, const PartsRecord& record);
  template <class T>
  std::vector<T> resolved(Resolution<T> resolution);

  SubmissionApi api_;
  MetadataLookup lookup_;
  Resolver resolver_;
  SimpleUploader simple_;
  MultipartUploader multipart_;
  ResumeFile resume_;
  bool multipart_allowed_;
  bool resume_without_asking_;
  std::optional<Shard> shard_;
  std::vector<nlohmann::json> entries_;
  // This run's records in the resume file: files that failed in parts and the entries after
  // the last of them, less those sent whole since.
  std::vector<nlohmann::json> records_;
  std::deque<nlohmann::json> pending_;
  std::optional<FileOutcome> stopped_;
};

}  // namespace nuv::upload
