#pragma once
// The multipart upload: start (or continue) an upload, list the parts the service holds, send
// the missing ones from the shared thread pool, list again, complete; and abort.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "upload/resolver.h"
#include "upload/submission.h"
#include "upload/xml.h"

namespace nuv::upload {

constexpr long long MIN_PARTSIZE = 5242880;
// The most parts one multipart upload may have.
constexpr long long MAX_PARTS = 10000;

// The smallest multiple of `page` strictly greater than max(requested, MIN_PARTSIZE), so that
// every part offset is a valid offset for a memory map.
long long aligned_part_size(long long requested, long long page);

// `part_size` when a file of `file_size` bytes needs at most MAX_PARTS parts of it, else the
// smallest multiple of `page` with which it does.
long long fitting_part_size(long long file_size, long long part_size, long long page);

// One part of a file.
struct PartJob {
  int fd = -1;  // the file, open for reading, shared by every part
  std::string path;
  long long offset = 0;
  long long length = 0;
  std::string url;
  std::string upload_id;
  long long number = 0;
};

// The ETag S3 gives an object assembled from parts with these MD5s (hex, in part order): the
// MD5 of their binary digests, "-", their number.
std::string multipart_etag(const std::vector<std::string>& part_md5s);

// The service no longer holds the upload (a part answered 404 NoSuchUpload): final for the
// upload, which cannot be continued, only started anew.
class UploadGone : public TransferError {
 public:
  explicit UploadGone(const std::string& message) : TransferError(FailureKind::not_found, message) {}
};

// Sends one part from a read-only map of its bytes, with up to MAX_RETRIES attempts, and
// returns the MD5 of the bytes sent; throws the last attempt's failure when none succeeds,
// UploadGone at once, Interrupted on Ctrl-C. `progress`, when given, hears how many of the part's bytes the
// attempt in hand has handed out, now and then and at its end.
using PartProgress = std::function<void(long long sent)>;
std::string send_part(const SubmissionApi& api, const PartJob& part, const PartProgress& progress = {});

// Where one part lies in the file.
struct PartSpan {
  long long number = 0;
  long long offset = 0;
  long long length = 0;
};

// The parts of a file of `file_size` bytes cut at `part_size`: numbered from 1, the last one
// possibly shorter.
std::vector<PartSpan> part_layout(long long file_size, long long part_size);

// The listed parts that may be kept, by number, with the MD5 of their local bytes. A listed
// part is kept only when its number is within the layout, its Size equals the layout's length
// and its ETag, when the service gives one, equals `local_md5` of that span; every other part
// is to be sent again. `local_md5` is asked only for parts that pass the other checks.
std::map<long long, std::string> reusable_parts(const std::vector<PartRecord>& listed,
                                                const std::vector<PartSpan>& layout,
                                                const std::function<std::string(const PartSpan&)>& local_md5);

// The completion document for the layout, from the service's latest list. Throws
// TransferError (incomplete) when the list lacks a part, or holds it with another size or an
// ETag other than the MD5 of the bytes sent (`sent`, by number). Listed parts outside the
// layout are left out.
std::string checked_completion(const std::vector<PartRecord>& listed, const std::vector<PartSpan>& layout,
                               const std::map<long long, std::string>& sent, const std::string& node_id);

class MultipartUploader {
 public:
  // `requested_part_size` is aligned to the page size here.
  MultipartUploader(const SubmissionApi& api, long long requested_part_size, long long processes);

  // The requested size, page-aligned.
  long long part_size() const { return part_size_; }

  // The upload id to send under: the file's own when it continues an upload, else a new one.
  // Throws TransferError of the answer's kind (kind_of_status), with the finished message, when
  // the service will not start an upload; other errors (connection, a malformed answer) as they come.
  std::string start(const ResolvedFile& file) const;
  // Called on this thread with the number of each part the service is known to hold.
  using PartStored = std::function<void(long long number)>;
  // Sends what the service lacks, cut at `part_size`, and completes the upload. Throws on any
  // failure; TransferError of kind `not_found` when the service does not know the upload (at
  // once for a `continued` upload answered 404, after the waits for a new one), UploadGone
  // when a part is answered so (the parts not yet begun are then not sent); FileChanged,
  // before completing, when the file is not what it was when opened. True when the service's
  // answer gave the object's ETag and it was the one the parts give (another one is warned of).
  bool finish(const ResolvedFile& file, const std::string& upload_id, long long part_size, bool continued,
              const PartStored& stored = {}) const;
  // Cancels the upload. Returns normally when the service answers 204 or 404; throws
  // TransferError of the answer's kind otherwise.
  void abort(const std::string& url, const std::string& upload_id) const;

 private:
  struct Tally {
    long long completed = 0;
    long long total = 0;
  };

  // `parts`: how many parts the file has, which bounds the length of the list's answer.
  std::vector<PartRecord> list_parts(const std::string& url, const std::string& upload_id, size_t parts) const;
  std::vector<PartRecord> wait_for_list(const std::string& url, const std::string& upload_id, size_t parts,
                                        bool known_upload) const;
  Tally send_parts(const ResolvedFile& file, const std::string& upload_id, const std::vector<PartSpan>& layout,
                   std::map<long long, std::string>& known, const PartStored& stored) const;
  bool complete(const ResolvedFile& file, const std::string& upload_id, const std::vector<PartSpan>& layout,
                const std::map<long long, std::string>& known, const Tally& tally) const;

  const SubmissionApi& api_;
  long long part_size_;
  long long processes_;
};

}  // namespace nuv::upload
