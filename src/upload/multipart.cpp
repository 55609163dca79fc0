#include "upload/multipart.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/mapped_file.h"
#include "common/rate.h"
#include "common/md5.h"
#include "common/retry.h"
#include "net/busy.h"
#include "net/url.h"
#include "common/service_text.h"
#include "common/strings.h"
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
  PartBody(const PartJob& part, const PartProgress& progress) : map_(mapped(part)), progress_(progress) {}

  size_t read(char* buffer, size_t max) {
    const size_t n = std::min(max, map_.size() - sent_);
    std::memcpy(buffer, map_.data() + sent_, n);
    md5_.update({map_.data() + sent_, n});
    sent_ += n;
    if (progress_ && (sent_ - told_ >= PROGRESS_STEP || sent_ == map_.size())) {
      progress_(static_cast<long long>(sent_));
      told_ = sent_;
    }
    const size_t page = MappedFile::page_size();
    const size_t done = sent_ / page * page;
    if (done - released_ >= RELEASE_STEP || (sent_ == map_.size() && done > released_)) {
      ::madvise(const_cast<char*>(map_.data()) + released_, done - released_, MADV_DONTNEED);
      released_ = done;
    }
    return n;
  }

  // The MD5 of what was handed out: the part's bytes once the request sent them all.
  std::string digest() { return md5_.hex_digest(); }

 private:
  static constexpr size_t RELEASE_STEP = 1 << 20;
  static constexpr size_t PROGRESS_STEP = 256 << 10;

  static MappedFile mapped(const PartJob& part) {
    struct stat st {};
    if (::fstat(part.fd, &st) != 0) throw LocalIoError(local_io_message(errno, part.path));
    // Touching a map beyond the end of the file kills the process, so a file that shrank
    // since it was resolved fails this part instead.
    if (st.st_size < part.offset + part.length)
      throw TransferError(FailureKind::changed, "The file '" + part.path + "' became shorter");
    MappedFile map(part.fd, static_cast<off_t>(part.offset), static_cast<size_t>(part.length), part.path);
    if (map.size() > 0) ::madvise(const_cast<char*>(map.data()), map.size(), MADV_SEQUENTIAL);
    return map;
  }

  MappedFile map_;
  const PartProgress& progress_;
  Md5 md5_;
  size_t sent_ = 0;
  size_t told_ = 0;
  size_t released_ = 0;
};

// The MD5 of a span of the open file, read in blocks.
std::string md5_of_span(const ResolvedFile& file, const PartSpan& span) {
  return md5_of_range(file.fd, span.offset, span.length, file.path);
}

// An ETag as listed: the MD5 in hex, usually within double quotes.
std::string unquoted(std::string_view text) { return to_lower(trim(text, "\" \t\n\v\f\r")); }

// An absent field gives nullopt, which differs from every number, so in `holds` a record without a
// Size never matches.
std::optional<long long> whole_number(const PartRecord& part, const std::string& key) {
  const auto it = part.find(key);
  if (it == part.end()) return std::nullopt;
  return parse_whole_number<long long>(trim(it->second), 0);
}

// Whether a listed part is exactly the span whose bytes have this MD5 (an empty `md5` asks
// only about number and size). A part without ETag is judged by its size alone.
bool holds(const PartRecord& part, const PartSpan& span, const std::string& md5) {
  if (whole_number(part, "PartNumber") != span.number || whole_number(part, "Size") != span.length) return false;
  const auto etag = part.find("ETag");
  // Only the listed side is lowered and stripped of quotes, so `md5` must already be bare
  // lower-case hex.
  return md5.empty() || etag == part.end() || unquoted(etag->second) == md5;
}

// False for an exception that is not a TransferError, whatever the kind asked about.
bool is_kind(const std::exception& e, FailureKind kind) {
  const auto* failure = dynamic_cast<const TransferError*>(&e);
  return failure && failure->kind() == kind;
}

// An error answer other than 403: the service may take the same request later.
bool retried_answer(const std::exception& e) {
  // Other exception types give false, so `complete` repeats its request after them only if they
  // are busy failures.
  const auto* failure = dynamic_cast<const TransferError*>(&e);
  return failure && failure->kind() != FailureKind::refused && is_service_answer(failure->kind());
}

// gone: answered that the upload no longer exists; skipped: not begun, as the upload is gone.
enum class PartOutcome { progress, stored, failed, gone, skipped, interrupted };

struct PartResult {
  long long number;
  PartOutcome outcome;
  std::string md5;
  long long sent = 0;  // progress: bytes of the part handed out by the attempt in hand
};

}  // namespace

long long aligned_part_size(long long requested, long long page) {
  const long long base = std::max(requested, MIN_PARTSIZE);
  // Adding one page after the division makes the result strictly greater even for an aligned size:
  // 5242880 / 4096 is 1280, and 1281 * 4096 is 5246976. A size of 67108863 gives 16384 * 4096,
  // which is 67108864.
  return (base / page + 1) * page;
}

long long fitting_part_size(long long file_size, long long part_size, long long page) {
  if (part_size > 0 && (file_size + part_size - 1) / part_size <= MAX_PARTS) return part_size;
  const long long least = (file_size + MAX_PARTS - 1) / MAX_PARTS;
  return (least + page - 1) / page * page;
}

std::string multipart_etag(const std::vector<std::string>& part_md5s) {
  std::string digests;
  for (const std::string& hex : part_md5s)
    for (size_t i = 0; i + 1 < hex.size(); i += 2) digests.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  Md5 md5;
  md5.update(digests);
  return md5.hex_digest() + "-" + std::to_string(part_md5s.size());
}

std::string send_part(const SubmissionApi& api, const PartJob& part, const PartProgress& progress) {
  const std::string n = std::to_string(part.number);
  std::string md5;
  auto attempt = [&] {
    NUV_DEBUG(logger(), "Start upload part " + n);
    net::Response response;
    {
      PartBody body(part, progress);
      NUV_DEBUG(logger(), "Making http request for part " + n);
      net::Request r = api.request("PUT", part.url + "?uploadId=" + net::url_quote(part.upload_id) + "&partNumber=" + n);
      r.body_reader = [&body](char* buffer, size_t max) { return body.read(buffer, max); };
      r.body_length = part.length;
      response = net::perform(r);
      md5 = body.digest();
    }
    NUV_DEBUG(logger(), "Done making http request for part " + n);
    net::throw_if_busy(response, "Part " + n + " met a busy service (" + response.status_description() + ").");
    if (response.status == 404 && error_code(response.body) == "NoSuchUpload")
      throw UploadGone("the service no longer knows the upload " + part.upload_id + " (part " + n +
                       " was answered 404 NoSuchUpload)");
    if (response.status != 200) throw TransferError(kind_of_status(response.status), escape_service_text(response.body));
    NUV_DEBUG(logger(), "Finish upload part " + n);
  };
  auto report = [&](const RetryNotice& notice) {
    const auto* failure = dynamic_cast<const TransferError*>(&notice.error);
    if (failure && is_service_answer(failure->kind()))
      NUV_DEBUG(logger(), "Retry upload part " + n + ", " + notice.error.what());
    else
      NUV_DEBUG(logger(), "Part " + n + " attempt failed: " + notice.error.what() + " Retrying in " +
                              std::to_string(notice.delay_seconds) + " seconds.");
  };
  // A 403, an upload gone and a changed file are final; any other failure of a part may pass
  // on another attempt.
  run_with_retries(part_retry_policy(), attempt,
                   [](const std::exception& e) {
                     return !is_kind(e, FailureKind::refused) && !is_kind(e, FailureKind::changed) &&
                            !dynamic_cast<const UploadGone*>(&e);
                   },
                   report,
                   backoff_environment());
  return md5;
}

// Numbers and offsets advance together, so part k is at index k - 1. A 13-byte file cut at 8 gives
// offset 0 with length 8 and offset 8 with length min(5, 8) = 5. An empty file gives no parts.
// `part_size` must be above zero, or the loop would not advance.
std::vector<PartSpan> part_layout(long long file_size, long long part_size) {
  std::vector<PartSpan> layout;
  for (long long offset = 0, number = 1; offset < file_size; offset += part_size, ++number)
    layout.push_back({number, offset, std::min(file_size - offset, part_size)});
  return layout;
}

std::map<long long, std::string> reusable_parts(const std::vector<PartRecord>& listed,
                                                const std::vector<PartSpan>& layout,
                                                const std::function<std::string(const PartSpan&)>& local_md5) {
  std::map<long long, std::string> kept;
  for (const PartRecord& part : listed) {
    const std::optional<long long> number = whole_number(part, "PartNumber");
    // The range test must come before the index below. For a number listed twice the first record
    // that matches wins; a later one is looked at only if the earlier ones were turned down.
    if (!number || *number < 1 || *number > static_cast<long long>(layout.size()) || kept.contains(*number)) continue;
    const PartSpan& span = layout[static_cast<size_t>(*number - 1)];
    // The cheap check of number and size comes first, because the next step reads the whole span
    // from disk.
    if (!holds(part, span, "")) continue;
    const std::string md5 = local_md5(span);
    // The local MD5 is recorded even when the service listed no ETag, so the completion has a
    // value to compare or fill in.
    if (holds(part, span, md5)) kept[*number] = md5;
  }
  return kept;
}

std::string checked_completion(const std::vector<PartRecord>& listed, const std::vector<PartSpan>& layout,
                               const std::map<long long, std::string>& sent, const std::string& node_id) {
  std::vector<PartRecord> parts;
  // Walking the layout and not the list puts the document in ascending part order, however the
  // service sorted its answer.
  for (const PartSpan& span : layout) {
    const auto md5 = sent.find(span.number);
    const auto match = std::find_if(listed.begin(), listed.end(), [&](const PartRecord& p) {
      // A part with no recorded MD5 matches nothing, so it ends in the same error as a part the
      // service lacks.
      return md5 != sent.end() && holds(p, span, md5->second);
    });
    if (match == listed.end())
      throw TransferError(FailureKind::incomplete,
                          "Multipart upload failed for file " + node_id + ": the service does not hold part " +
                              std::to_string(span.number) + " as it was sent, please try to resume");
    PartRecord part = *match;
    // The completion names each part with an ETag, so a missing one is filled with the quoted MD5.
    // `md5` can be dereferenced here because a match requires it to be present.
    if (!part.contains("ETag")) part["ETag"] = "\"" + md5->second + "\"";
    parts.push_back(std::move(part));
  }
  return completion_document(parts);
}

// The API object is held by reference and must outlive the uploader. `processes` is not checked
// here but in `send_parts`, once there is something to send.
MultipartUploader::MultipartUploader(const SubmissionApi& api, long long requested_part_size, long long processes)
    : api_(api),
      part_size_(aligned_part_size(requested_part_size, static_cast<long long>(MappedFile::page_size()))),
      processes_(processes) {}

std::string MultipartUploader::start(const ResolvedFile& file) const {
  // Continuing needs no request; whether the service still knows this id shows at the first list
  // in `finish`.
  if (file.upload_id) return *file.upload_id;
  const net::Response response =
      net::send_while_busy([&] { return net::perform(api_.request("POST", file.target.url + "?uploads")); },
                          busy_note(file.target.url + "?uploads"));
  if (response.status != 200)
    throw TransferError(kind_of_status(response.status),
                        "Fail to initiate multipart upload: " + escape_service_text(response.body));
  const std::optional<std::string> upload_id = XMLResponse(response.body).get_key("UploadId");
  // Even a 200 is useless without an id, since every later request is addressed by it.
  if (!upload_id)
    throw TransferError(FailureKind::transport, "The answer to the start of the multipart upload holds no UploadId");
  NUV_INFO(logger(), "Start multipart upload. UploadId: " + *upload_id);
  return *upload_id;
}

bool MultipartUploader::finish(const ResolvedFile& file, const std::string& upload_id, long long part_size,
                               bool continued, const PartStored& stored) const {
  const std::vector<PartSpan> layout = part_layout(file.size, part_size);
  const std::vector<PartRecord> listed = wait_for_list(file.target.url, upload_id, layout.size(), continued);
  // A listed part is kept only when it is this file's bytes at this layout; the rest is sent.
  std::map<long long, std::string> known =
      reusable_parts(listed, layout, [&](const PartSpan& span) { return md5_of_span(file, span); });
  if (stored)
    for (const auto& [number, md5] : known) stored(number);
  const Tally tally = send_parts(file, upload_id, layout, known, stored);
  // Parts cut from a file that changed meanwhile are never put together; the upload stays
  // open, and a resume checks each part against the file as it is then.
  check_unchanged(file);
  wait_for_list(file.target.url, upload_id, layout.size(), false);
  return complete(file, upload_id, layout, known, tally);
}

void MultipartUploader::abort(const std::string& url, const std::string& upload_id) const {
  const net::Response response =
      net::send_while_busy([&] { return net::perform(api_.request("DELETE", url + "?uploadId=" + net::url_quote(upload_id))); },
                          busy_note(url));
  if (response.status != 204 && response.status != 404)
    throw TransferError(kind_of_status(response.status), "Fail to abort multipart upload: \n" + escape_service_text(response.body));
}

namespace {

// The service answered that it does not know the upload at all.
class NoSuchUpload : public TransferError {
 public:
  using TransferError::TransferError;
};

}  // namespace

// Every page of the list, from the first part on. 400 and 403 are final; any other answer but
// 200 may mean the service has not caught up yet.
std::vector<PartRecord> MultipartUploader::list_parts(const std::string& url, const std::string& upload_id,
                                                      size_t parts) const {
  std::vector<PartRecord> listed;
  long long marker = 0;
  // Each page moves the marker on by at least one part, and the listing ends once the marker
  // passes the file's last part, so there are never more pages than parts.
  for (size_t pages = 1;; ++pages) {
    std::string target = url + "?uploadId=" + net::url_quote(upload_id);
    if (marker > 0) target += "&part-number-marker=" + std::to_string(marker);
    net::Request r = api_.request("GET", target);
    // A listed part takes a few hundred bytes.
    r.max_answer_bytes = net::answer_limit(parts, 1024);
    const net::Response response = net::perform(r);
    net::throw_if_busy(response, "The part list met a busy service (" + response.status_description() + ").");
    if (response.status == 400 || response.status == 403)
      throw TransferError(kind_of_status(response.status), escape_service_text(response.body));
    const std::string unknown = "Can't find multipart upload with upload id " + upload_id;
    if (response.status == 404) throw NoSuchUpload(FailureKind::not_found, unknown);
    if (response.status != 200) throw TransferError(FailureKind::not_found, unknown);
    const XMLResponse xml(response.body);
    std::vector<PartRecord> page = xml.parse("Part");
    listed.insert(listed.end(), page.begin(), page.end());
    if (to_lower(trim(xml.get_key("IsTruncated").value_or(""))) != "true") return listed;
    const std::optional<long long> next =
        parse_whole_number<long long>(trim(xml.get_key("NextPartNumberMarker").value_or("")), 0);
    if (!next || *next <= marker)
      throw TransferError(FailureKind::transport,
                          "The part list of upload " + upload_id + " does not move on past part " +
                              std::to_string(marker) + " on page " + std::to_string(pages) +
                              "; the service's answer cannot be read as a list. Run the command again later.");
    marker = *next;
    if (marker >= static_cast<long long>(parts)) return listed;  // the rest lies beyond this file's parts
  }
}

std::vector<PartRecord> MultipartUploader::wait_for_list(const std::string& url, const std::string& upload_id,
                                                         size_t parts, bool known_upload) const {
  // An upload just started may not be listed yet; one recorded earlier that the service
  // answers 404 for is gone, and waiting will not bring it back.
  return retry_call(
      step_retry_policy(), [&] { return list_parts(url, upload_id, parts); },
      [known_upload](const std::exception& e) {
        if (known_upload && dynamic_cast<const NoSuchUpload*>(&e)) return false;
        return is_kind(e, FailureKind::not_found) || net::is_busy_failure(e);
      },
      {}, backoff_environment());
}

MultipartUploader::Tally MultipartUploader::send_parts(const ResolvedFile& file, const std::string& upload_id,
                                                       const std::vector<PartSpan>& layout,
                                                       std::map<long long, std::string>& known,
                                                       const PartStored& stored) const {
  std::vector<PartJob> jobs;
  for (const PartSpan& span : layout)
    if (!known.contains(span.number))
      jobs.push_back({file.fd, file.path, span.offset, span.length, file.target.url, upload_id, span.number});
  Tally tally;
  if (jobs.empty()) return tally;
  tally.total = static_cast<long long>(jobs.size());
  if (processes_ < 1)
    throw std::invalid_argument("The number of processes must be at least 1, not " + std::to_string(processes_));
  long long bytes = 0;
  std::map<long long, long long> lengths;
  for (const PartJob& job : jobs) {
    bytes += job.length;
    lengths[job.number] = job.length;
  }
  auto bar = log::get_file_transfer_pbar(file.path, bytes, "Uploading", log::path_label(file.path));

  // Workers post their parts' progress and one result per part; this thread alone counts them
  // and moves the bar, by the bytes sent. A part sent again does not move it back. Parts
  // already handed to a worker run to their end; after Ctrl-C the rest end at once.
  CompletionQueue<PartResult> results;
  bool interrupted = false;
  std::optional<std::string> gone;  // why the upload is known to be gone
  std::atomic<bool> gone_seen{false};
  std::map<long long, long long> shown;  // part number -> bytes of it the bar counts
  long long shown_total = 0;
  auto show = [&](long long number, long long sent) {
    long long& part = shown[number];
    if (sent <= part) return;
    shown_total += sent - part;
    part = sent;
    bar->update(std::min(shown_total, bytes));
  };
  {
    const size_t at_once = std::min(static_cast<size_t>(processes_), jobs.size());
    const SubmissionApi parts_api = api_.shared_by(static_cast<long long>(at_once));
    if (api_.max_bytes_per_second() > 0)
      NUV_DEBUG(logger(), rate_cap_line(api_.max_bytes_per_second(), static_cast<long long>(at_once)));
    ThreadPool pool(at_once);
    for (const PartJob& job : jobs)
      pool.submit([&parts_api, &job, &results, &gone_seen] {
        PartOutcome outcome = PartOutcome::interrupted;
        std::string md5;
        if (gone_seen) {
          outcome = PartOutcome::skipped;
        } else if (!interrupt_requested()) {
          try {
            md5 = send_part(parts_api, job, [&](long long sent) {
              results.push({job.number, PartOutcome::progress, {}, sent});
            });
            outcome = PartOutcome::stored;
          } catch (const Interrupted&) {
            outcome = PartOutcome::interrupted;
          } catch (const UploadGone& e) {
            gone_seen = true;
            outcome = PartOutcome::gone;
            md5 = e.what();
          } catch (...) {
            outcome = PartOutcome::failed;
          }
        }
        results.push({job.number, outcome, std::move(md5)});
      });
    for (size_t i = 0; i < jobs.size();) {
      const PartResult r = results.pop();
      if (r.outcome == PartOutcome::progress) {
        show(r.number, r.sent);
        continue;
      }
      ++i;
      const std::string n = std::to_string(r.number);
      if (r.outcome == PartOutcome::stored) {
        NUV_DEBUG(logger(), "Part: " + n + " is done");
        ++tally.completed;
        known[r.number] = r.md5;
        show(r.number, lengths[r.number]);
        if (stored) stored(r.number);
      } else if (r.outcome == PartOutcome::failed) {
        NUV_WARNING(logger(), "Part: " + n + " failed");
      } else if (r.outcome == PartOutcome::gone) {
        if (!gone) gone = r.md5;
      } else if (r.outcome == PartOutcome::interrupted) {
        interrupted = true;
      }
    }
  }
  if (interrupted || interrupt_requested()) throw Interrupted{};
  if (gone)
    throw UploadGone("Multipart upload failed for file " + file.target.node_id + ": " + *gone +
                     "; its parts cannot be continued. Run the command again to start the upload anew.");
  bar->finish();
  return tally;
}

bool MultipartUploader::complete(const ResolvedFile& file, const std::string& upload_id,
                                 const std::vector<PartSpan>& layout, const std::map<long long, std::string>& known,
                                 const Tally& tally) const {
  const std::vector<PartRecord> listed = wait_for_list(file.target.url, upload_id, layout.size(), false);
  if (tally.completed != tally.total)
    throw TransferError(FailureKind::incomplete,
                        "Multipart upload failed for file " + file.target.node_id + ":\n" + std::string(16, ' ') +
                            "completed parts: " + std::to_string(tally.completed) +
                            ", total parts: " + std::to_string(tally.total) + ", please try to resume");
  const std::string document = checked_completion(listed, layout, known, file.target.node_id);
  std::string answer;
  auto attempt = [&] {
    net::Request r = api_.request("POST", file.target.url + "?uploadId=" + net::url_quote(upload_id));
    r.body = document;
    const net::Response response = net::perform(r);
    net::throw_if_busy(response, "The completion met a busy service (" + response.status_description() + ").");
    // A 200 may still carry an <Error> document: only the result element means it is stored.
    if (response.status != 200 || root_element_name(response.body) != "CompleteMultipartUploadResult")
      throw TransferError(response.status == 200 ? FailureKind::rejected : kind_of_status(response.status),
                          "Multipart upload complete failed: " + escape_service_text(response.body));
    answer = response.body;
  };
  run_with_retries(step_retry_policy(), attempt,
                   [](const std::exception& e) { return retried_answer(e) || net::is_busy_failure(e); }, {},
                   backoff_environment());
  // Some services leave the object's ETag empty; one that is given must be the parts' own.
  std::string etag;
  try {
    etag = unquoted(XMLResponse(answer).get_key("ETag").value_or(""));
  } catch (const TransferError&) {
  }
  bool etag_checked = false;
  if (!etag.empty()) {
    std::vector<std::string> md5s;
    for (const PartSpan& span : layout) md5s.push_back(known.at(span.number));
    const std::string expected = multipart_etag(md5s);
    // Each part was held to its MD5 before completing; an object ETag of another make (some
    // services give the whole object's MD5) is told, not counted as checked.
    if (etag != expected)
      NUV_WARNING(logger(), "The service gives file " + file.target.node_id + " the ETag " + escape_service_text(etag) +
                                ", not " + expected + " as its parts give; each part was checked, the whole object "
                                "is not. Download it to compare if in doubt.");
    else
      etag_checked = true;
  }
  NUV_INFO(logger(), "Multipart upload finished for file " + file.target.node_id);
  return etag_checked;
}

}  // namespace nuv::upload
