#include "upload/multipart.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/mapped_file.h"
#include "common/retry.h"
#include "common/service_text.h"
#include "common/thread_pool.h"
#include "log/log.h"
#include "log/progress.h"
#include "upload/backoff.h"

namespace nuv::upload {

namespace {

log::Logger& logger() { return log::get_logger("upload-client"); }

// One part's bytes, mapped read-only for one attempt and handed out block by block. Pages
// already sent leave this process's resident set, so memory stays near one block per part in
// flight rather than the whole part.
class PartBody {
 public:
  explicit PartBody(const PartJob& part) : map_(mapped(part)) {}

  size_t read(char* buffer, size_t max) {
    const size_t n = std::min(max, map_.size() - sent_);
    std::memcpy(buffer, map_.data() + sent_, n);
    sent_ += n;
    const size_t page = MappedFile::page_size();
    const size_t done = sent_ / page * page;
    if (done - released_ >= RELEASE_STEP || (sent_ == map_.size() && done > released_)) {
      ::madvise(const_cast<char*>(map_.data()) + released_, done - released_, MADV_DONTNEED);
      released_ = done;
    }
    return n;
  }

 private:
  static constexpr size_t RELEASE_STEP = 1 << 20;

  static MappedFile mapped(const PartJob& part) {
    const UniqueFd fd = open_file(part.path, O_RDONLY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw LocalIoError(local_io_message(errno, part.path));
    // Touching a map beyond the end of the file kills the process, so a file that shrank
    // since it was resolved fails this part instead.
    if (st.st_size < part.offset + part.length)
      throw LocalIoError("The file '" + part.path + "' became shorter");
    MappedFile map(fd.get(), static_cast<off_t>(part.offset), static_cast<size_t>(part.length), part.path);
    if (map.size() > 0) ::madvise(const_cast<char*>(map.data()), map.size(), MADV_SEQUENTIAL);
    return map;
  }

  MappedFile map_;
  size_t sent_ = 0;
  size_t released_ = 0;
};

bool is_kind(const std::exception& e, FailureKind kind) {
  const auto* failure = dynamic_cast<const TransferError*>(&e);
  return failure && failure->kind() == kind;
}

enum class PartOutcome { stored, failed, interrupted };

struct PartResult {
  long long number;
  PartOutcome outcome;
};

}  // namespace

long long aligned_part_size(long long requested, long long page) {
  const long long base = std::max(requested, MIN_PARTSIZE);
  return (base / page + 1) * page;
}

void send_part(const SubmissionApi& api, const PartJob& part) {
  const std::string n = std::to_string(part.number);
  auto attempt = [&] {
    NUV_DEBUG(logger(), "Start upload part " + n);
    net::Response response;
    {
      PartBody body(part);
      NUV_DEBUG(logger(), "Making http request for part " + n);
      net::Request r = api.request("PUT", part.url + "?uploadId=" + part.upload_id + "&partNumber=" + n);
      r.body_reader = [&body](char* buffer, size_t max) { return body.read(buffer, max); };
      r.body_length = part.length;
      response = net::perform(r);
    }
    NUV_DEBUG(logger(), "Done making http request for part " + n);
    if (response.status != 200) throw TransferError(FailureKind::refused, escape_service_text(response.body));
    NUV_DEBUG(logger(), "Finish upload part " + n);
  };
  auto report = [&](const RetryNotice& notice) {
    if (is_kind(notice.error, FailureKind::refused))
      NUV_DEBUG(logger(), "Retry upload part " + n + ", " + notice.error.what());
    else
      NUV_DEBUG(logger(), "Part " + n + " attempt failed: " + notice.error.what());
  };
  run_with_retries(part_retry_policy(), attempt, [](const std::exception&) { return true; }, report,
                   backoff_environment());
}

MultipartUploader::MultipartUploader(const SubmissionApi& api, long long requested_part_size, long long processes)
    : api_(api),
      part_size_(aligned_part_size(requested_part_size, static_cast<long long>(MappedFile::page_size()))),
      processes_(processes) {}

std::string MultipartUploader::start(const ResolvedFile& file) const {
  if (file.upload_id) return *file.upload_id;
  const net::Response response = net::perform(api_.request("POST", file.target.url + "?uploads"));
  if (response.status != 200)
    throw TransferError(FailureKind::refused,
                        "Fail to initiate multipart upload: " + escape_service_text(response.body));
  const std::optional<std::string> upload_id = XMLResponse(response.body).get_key("UploadId");
  if (!upload_id)
    throw TransferError(FailureKind::transport, "The answer to the start of the multipart upload holds no UploadId");
  NUV_INFO(logger(), "Start multipart upload. UploadId: " + *upload_id);
  return *upload_id;
}

void MultipartUploader::finish(const ResolvedFile& file, const std::string& upload_id) const {
  const Multiparts listed = wait_for_list(file.target.url, upload_id);
  const Tally tally = send_parts(file, upload_id, listed);
  wait_for_list(file.target.url, upload_id);
  complete(file, upload_id, tally);
}

void MultipartUploader::abort(const std::string& url, const std::string& upload_id) const {
  const net::Response response = net::perform(api_.request("DELETE", url + "?uploadId=" + upload_id));
  if (response.status != 204 && response.status != 404)
    throw TransferError(FailureKind::refused, "Fail to abort multipart upload: \n" + escape_service_text(response.body));
}

// 400 and 403 are final; any other answer but 200 may mean the service has not caught up yet.
Multiparts MultipartUploader::list_parts(const std::string& url, const std::string& upload_id) const {
  const net::Response response = net::perform(api_.request("GET", url + "?uploadId=" + upload_id));
  if (response.status == 200) return Multiparts(XMLResponse(response.body));
  if (response.status == 400 || response.status == 403)
    throw TransferError(FailureKind::refused, escape_service_text(response.body));
  throw TransferError(FailureKind::not_found, "Can't find multipart upload with upload id " + upload_id);
}

Multiparts MultipartUploader::wait_for_list(const std::string& url, const std::string& upload_id) const {
  return retry_call(
      step_retry_policy(), [&] { return list_parts(url, upload_id); },
      [](const std::exception& e) { return is_kind(e, FailureKind::not_found); }, {}, backoff_environment());
}

MultipartUploader::Tally MultipartUploader::send_parts(const ResolvedFile& file, const std::string& upload_id,
                                                       const Multiparts& listed) const {
  std::vector<PartJob> jobs;
  const long long part_count = (file.size + part_size_ - 1) / part_size_;
  for (long long i = 0; i < part_count; ++i) {
    const long long offset = i * part_size_;
    if (listed.uploaded(i + 1)) continue;
    jobs.push_back({file.path, offset, std::min(file.size - offset, part_size_), file.target.url, upload_id, i + 1});
  }
  Tally tally;
  if (jobs.empty()) return tally;
  tally.total = static_cast<long long>(jobs.size());
  if (processes_ < 1)
    throw std::invalid_argument("The number of processes must be at least 1, not " + std::to_string(processes_));
  auto bar = log::get_percentage_pbar(tally.total, log::path_label(file.path));

  // Workers post one result per part; this thread alone counts them and moves the bar. Parts
  // already handed to a worker run to their end; after Ctrl-C the rest end at once.
  CompletionQueue<PartResult> results;
  bool interrupted = false;
  {
    ThreadPool pool(std::min(static_cast<size_t>(processes_), jobs.size()));
    for (const PartJob& job : jobs)
      pool.submit([this, &job, &results] {
        PartOutcome outcome = PartOutcome::interrupted;
        if (!interrupt_requested()) {
          try {
            send_part(api_, job);
            outcome = PartOutcome::stored;
          } catch (const Interrupted&) {
            outcome = PartOutcome::interrupted;
          } catch (...) {
            outcome = PartOutcome::failed;
          }
        }
        results.push({job.number, outcome});
      });
    for (size_t i = 0; i < jobs.size(); ++i) {
      const PartResult r = results.pop();
      const std::string n = std::to_string(r.number);
      if (r.outcome == PartOutcome::stored) {
        NUV_DEBUG(logger(), "Part: " + n + " is done");
        ++tally.completed;
        bar->update(tally.completed);
      } else if (r.outcome == PartOutcome::failed) {
        NUV_WARNING(logger(), "Part: " + n + " failed");
      } else {
        interrupted = true;
      }
    }
  }
  if (interrupted || interrupt_requested()) throw Interrupted{};
  bar->finish();
  return tally;
}

void MultipartUploader::complete(const ResolvedFile& file, const std::string& upload_id, const Tally& tally) const {
  const Multiparts listed = wait_for_list(file.target.url, upload_id);
  if (tally.completed != tally.total)
    throw TransferError(FailureKind::incomplete,
                        "Multipart upload failed for file " + file.target.node_id + ":\n" + std::string(16, ' ') +
                            "completed parts: " + std::to_string(tally.completed) +
                            ", total parts: " + std::to_string(tally.total) + ", please try to resume");
  const std::string document = listed.to_xml();
  auto attempt = [&] {
    net::Request r = api_.request("POST", file.target.url + "?uploadId=" + upload_id);
    r.body = document;
    const net::Response response = net::perform(r);
    if (response.status != 200)
      throw TransferError(FailureKind::refused, "Multipart upload complete failed: " + escape_service_text(response.body));
  };
  run_with_retries(step_retry_policy(), attempt,
                   [](const std::exception& e) { return is_kind(e, FailureKind::refused); }, {},
                   backoff_environment());
  NUV_INFO(logger(), "Multipart upload finished for file " + file.target.node_id);
}

}  // namespace nuv::upload
