#include "upload/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/mapped_file.h"
#include "common/rate.h"
#include "common/service_text.h"
#include "common/strings.h"
#include "log/log.h"
#include "upload/resume_hint.h"

namespace nuv::upload {

namespace {

log::Logger& logger() { return log::get_logger("upload-client"); }

FailureKind kind_of(const std::exception& e) {
  if (const auto* transfer = dynamic_cast<const TransferError*>(&e)) return transfer->kind();
  if (dynamic_cast<const LocalIoError*>(&e)) return FailureKind::local_io;
  return FailureKind::transport;
}

}  // namespace

UploadClient::UploadClient(const UploadOptions& options, std::vector<nlohmann::json> entries,
                           const std::string& manifest_name)
    // The whole cap: a simple upload has it alone; the parts of a multipart upload share it.
    : api_(options.token, options.server, options.verify, options.limit_rate),
      lookup_(api_),
      resolver_(api_, lookup_),
      simple_(api_),
      multipart_(api_, options.part_size, options.processes),
      resume_(manifest_name),
      multipart_allowed_(options.multipart),
      resume_without_asking_(options.resume),
      entries_(std::move(entries)),
      pending_(entries_.begin(), entries_.end()) {}

template <class T>
std::vector<T> UploadClient::resolved(Resolution<T> resolution) {
  // The files resolved before a failure still go; the failure is told before any of them.
  if (resolution.failure) NUV_ERROR(logger(), resolution.failure->message);
  return std::move(resolution.resolved);
}

void UploadClient::resume_if_asked() {
  if (!resume_.exists()) return;
  std::string lowered;
  if (!resume_without_asking_)
    lowered = ask("Found a " + resume_.path() +
                      ". Press Y to resume last upload and n to start a new upload [Y/n]: ",
                  "An unfinished upload is recorded in " + resume_.path() +
                      ", and the question whether to resume it cannot be answered: standard "
                      "input is closed or ended. Pass --resume to resume it, or "
                      "remove that file to start anew.");
  lowered = to_lower(lowered);
  if (lowered == "n" || lowered == "no") {
    abort_recorded_upload();
    return;
  }
  entries_ = resume_.load();
  pending_.assign(entries_.begin(), entries_.end());
}

// Starting over leaves the recorded upload unfinished for good: cancel it, so that the service
// keeps at most one unfinished upload per file. Best effort: the new upload goes on regardless.
void UploadClient::abort_recorded_upload() {
  try {
    const std::vector<nlohmann::json> recorded = resume_.load();
    if (recorded.empty() || !recorded.front().contains("part_size")) return;
    const nlohmann::json& head = recorded.front();
    if (!head.contains("upload_id") || !head["upload_id"].is_string()) return;
    const std::string upload_id = head["upload_id"].get<std::string>();
    const SubmissionTarget target = resolver_.target(head);
    multipart_.abort(target.url, upload_id);
    NUV_WARNING(logger(), "Abort multipart upload " + upload_id);
  } catch (const std::exception& e) {
    NUV_WARNING(logger(), "The upload recorded in " + resume_.path() + " could not be cancelled: " +
                              std::string(e.what()));
  }
}

std::vector<FileOutcome> UploadClient::upload(const OutcomeSink& known) {
  resume_if_asked();
  Resolution<ResolvedFile> resolution = resolver_.files(entries_);
  const std::optional<ResolutionFailure> failure = resolution.failure;
  std::vector<FileOutcome> outcomes;
  for (const ResolvedFile& file : resolved(std::move(resolution))) {
    outcomes.push_back(send(file));
    if (known) known(outcomes.back());
    if (!pending_.empty()) pending_.pop_front();
  }
  if (failure)
    for (FileOutcome& outcome : untried(outcomes.size(), *failure)) {
      if (known) known(outcome);
      outcomes.push_back(std::move(outcome));
    }
  return outcomes;
}

std::vector<FileOutcome> UploadClient::untried(size_t first, const ResolutionFailure& failure) const {
  std::vector<FileOutcome> outcomes;
  for (size_t i = first; i < entries_.size(); ++i) {
    FileOutcome& outcome = outcomes.emplace_back();
    const auto id = entries_[i].find("id");
    outcome.id = id != entries_[i].end() && id->is_string() ? id->get<std::string>() : "?";
    outcome.failure = failure.kind;
    outcome.message = i == first ? failure.message
                                 : "Not uploaded: an entry before it could not be resolved (" + failure.message + ").";
  }
  return outcomes;
}

FileOutcome UploadClient::send(const ResolvedFile& file) {
  NUV_INFO(logger(), "Attempting to upload to " + file.target.url);
  const auto started = std::chrono::steady_clock::now();
  const long long part_size = part_size_for(file);
  FileOutcome outcome;
  if (!multipart_allowed_) {
    outcome = send_simple(file);
  } else if (file.size < part_size) {
    NUV_INFO(logger(), "File size smaller than part size " + std::to_string(part_size) + ", do simple upload");
    outcome = send_simple(file);
  } else {
    outcome = send_in_parts(file, part_size);
  }
  outcome.id = file.target.node_id;
  outcome.name = std::filesystem::path(file.path).filename().string();
  outcome.path = file.path;
  outcome.bytes = file.size;
  outcome.attempts = 1;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!outcome.done()) NUV_ERROR(logger(), outcome.message);
  return outcome;
}

// An upload that is continued keeps the part size it was started with, so that the parts the
// service holds still line up with the file.
long long UploadClient::part_size_for(const ResolvedFile& file) const {
  const long long page = static_cast<long long>(MappedFile::page_size());
  if (!file.upload_id || !file.part_size || *file.part_size == multipart_.part_size()) return multipart_.part_size();
  if (*file.part_size < MIN_PARTSIZE || *file.part_size % page != 0) {
    NUV_WARNING(logger(), "Ignoring the recorded part size " + std::to_string(*file.part_size) + " of file " +
                              file.target.node_id + ": it is not a multiple of " + std::to_string(page) +
                              " bytes of at least " + std::to_string(MIN_PARTSIZE) + ".");
    return multipart_.part_size();
  }
  NUV_INFO(logger(), "Continuing upload " + *file.upload_id + " with the part size it was started with, " +
                         std::to_string(*file.part_size) + ".");
  return *file.part_size;
}

FileOutcome UploadClient::send_simple(const ResolvedFile& file) {
  FileOutcome outcome;
  if (api_.max_bytes_per_second() > 0) NUV_DEBUG(logger(), rate_cap_line(api_.max_bytes_per_second(), 1));
  try {
    simple_.upload(file);
  } catch (const TransferError& e) {
    // An answer of the service carries its finished message; any other failure is told with
    // its cause first.
    outcome.failure = e.kind();
    outcome.message = e.what();
    if (!is_service_answer(e.kind())) {
      NUV_ERROR(logger(), e.what());
      outcome.message = "Upload failed " + std::string(e.what());
    }
    return outcome;
  }
  try {
    resume_.remove();
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), e.what());
    outcome.failure = FailureKind::local_io;
    outcome.message = "Upload failed " + std::string(e.what());
    return outcome;
  }
  NUV_INFO(logger(), "Upload finished for file " + file.target.node_id);
  return outcome;
}

std::optional<std::string> UploadClient::start_upload(const ResolvedFile& file, FileOutcome& outcome) {
  ResolvedFile fresh = file;
  fresh.upload_id.reset();
  try {
    return multipart_.start(fresh);
  } catch (const TransferError& e) {
    outcome.failure = e.kind();
    outcome.message = is_service_answer(e.kind()) ? std::string(e.what())
                                                  : "Fail to initiate multipart upload: " + std::string(e.what());
  } catch (const std::runtime_error& e) {  // connection and TLS failures
    outcome.failure = FailureKind::transport;
    outcome.message = "Fail to initiate multipart upload: " + std::string(e.what());
  }
  return std::nullopt;
}

FileOutcome UploadClient::send_in_parts(const ResolvedFile& file, long long part_size) {
  FileOutcome outcome;
  PartsRecord record;
  record.part_size = part_size;
  const bool continued = file.upload_id && !file.upload_id->empty();
  if (continued) {
    record.upload_id = *file.upload_id;
  } else {
    std::optional<std::string> upload_id = start_upload(file, outcome);
    if (!upload_id) return outcome;
    record.upload_id = *upload_id;
  }
  // Recorded before any part goes, and after each one, so that whatever ends this run (a
  // failure, Ctrl-C, a kill) the next one continues this upload rather than starting another.
  save_resume_file(record);
  auto stored = [&](long long number) {
    record.completed.push_back(number);
    save_resume_file(record);
  };
  try {
    try {
      multipart_.finish(file, record.upload_id, record.part_size, stored);
    } catch (const TransferError& e) {
      // A recorded upload the service no longer knows (completed just before a kill, or
      // expired) cannot be continued: start one new upload in its place.
      if (!continued || e.kind() != FailureKind::not_found) throw;
      NUV_WARNING(logger(), "The service no longer knows the upload " + record.upload_id + " of file " +
                                file.target.node_id + "; starting a new upload.");
      std::optional<std::string> upload_id = start_upload(file, outcome);
      if (!upload_id) return outcome;
      record.upload_id = *upload_id;
      record.completed.clear();
      save_resume_file(record);
      multipart_.finish(file, record.upload_id, record.part_size, stored);
    }
  } catch (const Interrupted&) {
    tell_how_to_resume(file, record);
    throw;
  } catch (const std::exception& e) {
    NUV_WARNING(logger(), "Saving unfinished upload file");
    save_resume_file(record);
    NUV_INFO(logger(), "Saved to " + resume_.path());
    tell_how_to_resume(file, record);
    outcome.failure = kind_of(e);
    outcome.message = "Failure: " + std::string(e.what());
    return outcome;
  }
  resume_.remove();
  // The service's part list was held to the MD5 of every part sent.
  outcome.md5_verified = true;
  return outcome;
}

// The file in hand, with its upload, part size and stored parts so that the next run
// continues it, and every entry after it.
void UploadClient::save_resume_file(const PartsRecord& record) {
  if (!pending_.empty()) {
    nlohmann::json& head = pending_.front();
    head["upload_id"] = record.upload_id;
    head["part_size"] = record.part_size;
    std::vector<long long> completed = record.completed;
    std::sort(completed.begin(), completed.end());
    completed.erase(std::unique(completed.begin(), completed.end()), completed.end());
    head["completed_parts"] = completed;
  }
  resume_.save({pending_.begin(), pending_.end()});
}

void UploadClient::tell_how_to_resume(const ResolvedFile& file, const PartsRecord& record) const {
  long long kept = 0;
  const std::vector<PartSpan> layout = part_layout(file.size, record.part_size);
  for (const PartSpan& span : layout)
    if (std::find(record.completed.begin(), record.completed.end(), span.number) != record.completed.end())
      kept += span.length;
  NUV_INFO(logger(), resume_hint(resume_.path(), kept, file.size, own_command_line(), input_is_terminal()));
}

void UploadClient::remove_files() {
  for (const SubmissionTarget& target : resolved(resolver_.targets(entries_))) {
    const net::Response response = net::perform(api_.request("DELETE", target.url));
    if (response.status == 204)
      NUV_INFO(logger(), "Delete file " + target.node_id);
    else
      NUV_WARNING(logger(), "Fail to delete file " + target.node_id + ": " + escape_service_text(response.body));
  }
}

void UploadClient::abort() {
  for (const ResolvedFile& file : resolved(resolver_.files(entries_))) {
    if (!file.upload_id || file.upload_id->empty()) {
      NUV_WARNING(logger(), "No upload id for file " + file.target.node_id + ", nothing to abort");
      continue;
    }
    multipart_.abort(file.target.url, *file.upload_id);
    NUV_WARNING(logger(), "Abort multipart upload " + *file.upload_id);
  }
}

}  // namespace nuv::upload
