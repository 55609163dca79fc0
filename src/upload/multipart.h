#pragma once
// The multipart upload: start (or continue) an upload, list the parts the service holds, send
// the missing ones from the shared thread pool, list again, complete; and abort.

#include <string>

#include "upload/resolver.h"
#include "upload/submission.h"
#include "upload/xml.h"

namespace nuv::upload {

constexpr long long MIN_PARTSIZE = 5242880;

// The smallest multiple of `page` strictly greater than max(requested, MIN_PARTSIZE), so that
// every part offset is a valid offset for a memory map.
long long aligned_part_size(long long requested, long long page);

// One part of a file.
struct PartJob {
  std::string path;
  long long offset = 0;
  long long length = 0;
  std::string url;
  std::string upload_id;
  long long number = 0;
};

// Sends one part from a read-only map of its bytes, with up to MAX_RETRIES attempts; throws the
// last attempt's failure when none succeeds, Interrupted on Ctrl-C.
void send_part(const SubmissionApi& api, const PartJob& part);

class MultipartUploader {
 public:
  // `requested_part_size` is aligned to the page size here.
  MultipartUploader(const SubmissionApi& api, long long requested_part_size, long long processes);

  long long part_size() const { return part_size_; }

  // The upload id to send under: the file's own when it continues an upload, else a new one.
  // Throws TransferError of kind `refused`, with the finished message, when the service will
  // not start an upload; other errors (connection, a malformed answer) as they come.
  std::string start(const ResolvedFile& file) const;
  // Sends what the service lacks and completes the upload. Throws on any failure.
  void finish(const ResolvedFile& file, const std::string& upload_id) const;
  // Cancels the upload. Returns normally when the service answers 204 or 404; throws
  // TransferError of kind `refused` otherwise.
  void abort(const std::string& url, const std::string& upload_id) const;

 private:
  struct Tally {
    long long completed = 0;
    long long total = 0;
  };

  Multiparts list_parts(const std::string& url, const std::string& upload_id) const;
  Multiparts wait_for_list(const std::string& url, const std::string& upload_id) const;
  Tally send_parts(const ResolvedFile& file, const std::string& upload_id, const Multiparts& listed) const;
  void complete(const ResolvedFile& file, const std::string& upload_id, const Tally& tally) const;

  const SubmissionApi& api_;
  long long part_size_;
  long long processes_;
};

}  // namespace nuv::upload
