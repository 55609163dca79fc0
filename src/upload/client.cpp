#include "upload/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/mapped_file.h"
#include "common/rate.h"
#include "common/service_text.h"
#include "common/strings.h"
#include "common/shard.h"
#include "log/log.h"
#include "log/summary.h"
#include "net/busy.h"
#include "upload/json_text.h"
#include "upload/resume_hint.h"

namespace nuv::upload {

namespace {

log::Logger& logger() { return log::get_logger("upload-client"); }

// An exception that is neither a TransferError nor a LocalIoError is counted as a transport
// failure.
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
      shard_(options.shard),
      entries_(std::move(entries)),
      pending_(entries_.begin(), entries_.end()) {}

template <class T>
std::vector<T> UploadClient::resolved(Resolution<T> resolution) {
  // The files resolved before a failure still go; the failure is told before any of them.
  if (resolution.failure) NUV_ERROR(logger(), resolution.failure->message);
  // The explicit move is needed because a member of a parameter, unlike the parameter itself, is
  // not moved implicitly on return.
  return std::move(resolution.resolved);
}

bool UploadClient::mine(const nlohmann::json& entry) const {
  if (!shard_) return true;
  const auto id = text_member(entry, "id");
  return !id || in_shard(*id, *shard_);
}

// Whether a record and an entry with the same id name the same file. The folder is left out:
// a resumed entry keeps the folder it was saved with.
bool same_file(const nlohmann::json& record, const nlohmann::json& entry) {
  return text_member(record, "file_name") == text_member(entry, "file_name") &&
         text_member(record, "local_file_path") == text_member(entry, "local_file_path");
}

void UploadClient::resume_if_asked() {
  if (!resume_.exists()) return;
  // A file that cannot be read is told only when the user wants to resume from it.
  std::vector<nlohmann::json> recorded;
  std::exception_ptr unreadable;
  try {
    for (nlohmann::json& entry : resume_.load())
      if (mine(entry)) recorded.push_back(std::move(entry));
    // Another shard's records are that shard's business.
    if (recorded.empty()) return;
  } catch (const std::exception&) {
    unreadable = std::current_exception();
  }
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
    abort_recorded_uploads(recorded);
    return;
  }
  if (unreadable) std::rethrow_exception(unreadable);
  // Where the run names the same id, its entry decides what is sent; a record only continues
  // the same file.
  std::vector<nlohmann::json> resumed;
  for (nlohmann::json& record : recorded) {
    const std::string id = text_member(record, "id").value_or("");
    const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const nlohmann::json& e) { return text_member(e, "id") == id; });
    if (entry == entries_.end()) {
      // A file the run does not name: resuming sends what the record holds.
      resumed.push_back(std::move(record));
    } else if (!same_file(record, *entry)) {
      NUV_WARNING(logger(), "The record of file " + id + " in " + resume_.path() +
                                " is for another file than the one the manifest names for that id; it is "
                                "ignored, and the manifest's file is sent anew.");
      resumed.push_back(*entry);
    } else {
      resumed.push_back(std::move(record));
    }
  }
  // Nothing recorded for this run's entries: the run goes on as if there were no records.
  if (resumed.empty()) return;
  entries_ = resumed;
  pending_.assign(entries_.begin(), entries_.end());
  records_ = entries_;
}

// Starting over leaves the recorded uploads unfinished for good: cancel them, so that the
// service keeps at most one unfinished upload per file. Best effort: the new upload goes on.
void UploadClient::abort_recorded_uploads(const std::vector<nlohmann::json>& recorded) {
  for (const nlohmann::json& entry : recorded) {
    const std::optional<std::string> upload_id = text_member(entry, "upload_id");
    if (!entry.contains("part_size") || !upload_id || upload_id->empty()) continue;
    try {
      const SubmissionTarget target = resolver_.target(entry);
      multipart_.abort(target.url, *upload_id);
      NUV_WARNING(logger(), "Abort multipart upload " + *upload_id);
    } catch (const std::exception& e) {
      NUV_WARNING(logger(), "The upload recorded in " + resume_.path() + " could not be cancelled: " +
                                std::string(e.what()));
    }
  }
}

// The file as read now, this run's own records replaced by `records_`: another shard's records
// stay as they are, even when that shard wrote them while this run went on.
void UploadClient::write_records() {
  const ResumeFile::Lock lock = resume_.lock();
  std::vector<nlohmann::json> all;
  std::vector<nlohmann::json> held;
  try {
    if (resume_.exists()) held = resume_.load();
  } catch (const std::exception&) {
    // Unreadable, so nobody's records: replaced by this run's.
  }
  for (nlohmann::json& entry : held)
    if (!mine(entry)) all.push_back(std::move(entry));
  all.insert(all.end(), records_.begin(), records_.end());
  if (all.empty())
    resume_.remove();
  else
    resume_.save(all);
}

void UploadClient::forget_record(const std::string& id) {
  std::erase_if(records_, [&](const nlohmann::json& entry) { return text_member(entry, "id") == id; });
  if (resume_.exists()) write_records();
}

std::vector<FileOutcome> UploadClient::upload(const OutcomeSink& known) {
  resume_if_asked();
  std::vector<FileOutcome> outcomes = drop_repeated_ids();
  if (known)
    for (const FileOutcome& outcome : outcomes) known(outcome);
  const size_t before = outcomes.size();
  Resolution<ResolvedFile> resolution = resolver_.files(entries_);
  const std::optional<ResolutionFailure> failure = resolution.failure;
  for (const ResolvedFile& file : resolved(std::move(resolution))) {
    outcomes.push_back(send(file));
    if (known) known(outcomes.back());
    if (!pending_.empty()) pending_.pop_front();
  }
  if (failure)
    for (FileOutcome& outcome : untried(outcomes.size() - before, *failure)) {
      if (known) known(outcome);
      outcomes.push_back(std::move(outcome));
    }
  return outcomes;
}

// Two different entries with one id would send two files to one place: neither goes, the others
// do. The same entry listed again is the same file, sent as often as it is listed.
std::vector<FileOutcome> UploadClient::drop_repeated_ids() {
  std::map<std::string, std::vector<const nlohmann::json*>> by_id;
  for (const nlohmann::json& entry : entries_)
    if (const auto id = text_member(entry, "id")) by_id[*id].push_back(&entry);
  std::set<std::string> refused;
  std::vector<FileOutcome> outcomes;
  for (const nlohmann::json& entry : entries_) {
    const auto id = text_member(entry, "id");
    if (!id || refused.contains(*id)) continue;
    const std::vector<const nlohmann::json*>& listed = by_id[*id];
    if (std::all_of(listed.begin(), listed.end(), [&](const nlohmann::json* e) { return *e == entry; }))
      continue;
    FileOutcome& outcome = outcomes.emplace_back();
    outcome.id = *id;
    outcome.failure = FailureKind::rejected;
    outcome.message = "The file id " + *id + " is listed " + std::to_string(listed.size()) +
                      " times for different files; none of its entries is uploaded. List each file once.";
    NUV_ERROR(logger(), outcome.message);
    refused.insert(*id);
  }
  auto repeated = [&](const nlohmann::json& entry) {
    const auto id = text_member(entry, "id");
    return id && refused.contains(*id);
  };
  std::erase_if(entries_, repeated);
  std::erase_if(pending_, repeated);
  return outcomes;
}

// The entry at `first` gets the resolution message itself; the later ones get a message saying
// they were held back by it. An entry without a string id is reported as "?".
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

FileOutcome UploadClient::send(const ResolvedFile& resolved_file) {
  NUV_INFO(logger(), "Attempting to upload to " + resolved_file.target.url);
  const auto started = std::chrono::steady_clock::now();
  // Opened once: every byte sent is read through this descriptor, and what it was now is what
  // the file must still be after the last byte. Not caught: a file that vanished since it was
  // resolved ends the command.
  const OpenedLocalFile opened = open_regular_file(resolved_file.path);
  ResolvedFile file = resolved_file;
  file.fd = opened.fd.get();
  file.identity = opened.identity;
  file.size = opened.identity.size;
  const long long part_size = part_size_for(file);
  FileOutcome outcome;
  if (!multipart_allowed_) {
    outcome = send_simple(file);
  } else if (file.size < part_size) {
    NUV_INFO(logger(), "File size smaller than part size " + std::to_string(part_size) + ", do simple upload");
    outcome = send_simple(file);
  } else {
    try {
      outcome = send_in_parts(file, part_size);
    } catch (const Interrupted&) {
      if (stopped_) stopped_->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      throw;
    }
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
// service holds still line up with the file. A new one is cut so that it fits the part limit.
long long UploadClient::part_size_for(const ResolvedFile& file) const {
  const long long page = static_cast<long long>(MappedFile::page_size());
  if (file.upload_id && file.part_size && *file.part_size != multipart_.part_size()) {
    if (*file.part_size < MIN_PARTSIZE || *file.part_size % page != 0 ||
        fitting_part_size(file.size, *file.part_size, page) != *file.part_size) {
      NUV_WARNING(logger(), "Ignoring the recorded part size " + std::to_string(*file.part_size) + " of file " +
                                file.target.node_id + ": it is not a multiple of " + std::to_string(page) +
                                " bytes of at least " + std::to_string(MIN_PARTSIZE) + " that cuts the file into at most " +
                                std::to_string(MAX_PARTS) + " parts.");
    } else {
      NUV_INFO(logger(), "Continuing upload " + *file.upload_id + " with the part size it was started with, " +
                             std::to_string(*file.part_size) + ".");
      return *file.part_size;
    }
  }
  const long long chosen = multipart_.part_size();
  if (!multipart_allowed_ || file.size < chosen) return chosen;
  const long long fitting = fitting_part_size(file.size, chosen, page);
  if (fitting != chosen)
    NUV_WARNING(logger(), "File " + file.target.node_id + " would need " + std::to_string((file.size + chosen - 1) / chosen) +
                              " parts of " + std::to_string(chosen) + " bytes, more than the " + std::to_string(MAX_PARTS) +
                              " an upload may have; sending it in parts of " + std::to_string(fitting) + " bytes.");
  return fitting;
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
    if (!is_service_answer(e.kind()) && e.kind() != FailureKind::changed) {
      NUV_ERROR(logger(), e.what());
      outcome.message = "Upload failed " + std::string(e.what());
    }
    return outcome;
  }
  outcome.checked = {"file unchanged"};
  try {
    forget_record(file.target.node_id);
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), e.what());
    outcome.failure = FailureKind::local_io;
    outcome.message = "Upload failed " + std::string(e.what());
    return outcome;
  }
  NUV_INFO(logger(), "Upload finished for file " + file.target.node_id);
  return outcome;
}

// Works on a copy without an upload id, so a stale id from the entry is not handed to start. On
// failure it fills `outcome` and returns nothing, and the caller returns that outcome as it
// stands.
std::optional<std::string> UploadClient::start_upload(const ResolvedFile& file, FileOutcome& outcome) {
  ResolvedFile fresh = file;
  fresh.upload_id.reset();
  try {
    return multipart_.start(fresh);
  } catch (const TransferError& e) {
    // TransferError is itself a runtime_error, so its handler has to come first for the more exact
    // kind to be kept.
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
  bool etag_checked = false;
  try {
    try {
      etag_checked = multipart_.finish(file, record.upload_id, record.part_size, continued, stored);
    } catch (const TransferError& e) {
      // A recorded upload the service no longer knows (completed just before a kill, or
      // expired) cannot be continued: start one new upload in its place.
      if (!continued || e.kind() != FailureKind::not_found || dynamic_cast<const UploadGone*>(&e)) throw;
      NUV_WARNING(logger(), "The service no longer knows the upload " + record.upload_id + " of file " +
                                file.target.node_id + "; starting a new upload.");
      std::optional<std::string> upload_id = start_upload(file, outcome);
      if (!upload_id) return outcome;
      record.upload_id = *upload_id;
      record.completed.clear();
      save_resume_file(record);
      etag_checked = multipart_.finish(file, record.upload_id, record.part_size, false, stored);
    }
  } catch (const Interrupted&) {
    tell_how_to_resume(file, record);
    FileOutcome& stopped = stopped_.emplace();
    stopped.id = file.target.node_id;
    stopped.name = std::filesystem::path(file.path).filename().string();
    stopped.path = file.path;
    stopped.bytes = kept_bytes(file, record);
    stopped.attempts = 1;
    stopped.failure = FailureKind::interrupted;
    stopped.message = "The run was stopped while this file was on its way: " +
                      log::binary_size_of(stopped.bytes, file.size) + " of " + log::binary_size(file.size) +
                      " kept. Run the same command again to resume it.";
    throw;
  } catch (const std::exception& e) {
    // Parts of an upload that is gone are kept nowhere; the record still names the upload, so
    // that the next run finds it gone and starts anew.
    if (dynamic_cast<const UploadGone*>(&e)) record.completed.clear();
    NUV_WARNING(logger(), "Saving unfinished upload file");
    save_resume_file(record);
    NUV_INFO(logger(), "Saved to " + resume_.path());
    tell_how_to_resume(file, record);
    outcome.failure = kind_of(e);
    outcome.message = "Failure: " + std::string(e.what());
    return outcome;
  }
  forget_record(file.target.node_id);
  // The service's part list was held to the MD5 of every part sent.
  outcome.md5_verified = true;
  outcome.checked = {"part MD5s"};
  if (etag_checked) outcome.checked.push_back("object ETag");
  outcome.checked.push_back("file unchanged");
  return outcome;
}

// The file in hand, with its upload, part size and stored parts so that the next run
// continues it, and every entry after it; records of files before it (earlier failures) stay.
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
  std::vector<nlohmann::json> records;
  for (const nlohmann::json& entry : records_) {
    const auto id = text_member(entry, "id");
    if (std::none_of(pending_.begin(), pending_.end(),
                     [&](const nlohmann::json& p) { return text_member(p, "id") == id; }))
      records.push_back(entry);
  }
  records.insert(records.end(), pending_.begin(), pending_.end());
  records_ = std::move(records);
  write_records();
}

long long UploadClient::kept_bytes(const ResolvedFile& file, const PartsRecord& record) {
  long long kept = 0;
  for (const PartSpan& span : part_layout(file.size, record.part_size))
    if (std::find(record.completed.begin(), record.completed.end(), span.number) != record.completed.end())
      kept += span.length;
  return kept;
}

void UploadClient::tell_how_to_resume(const ResolvedFile& file, const PartsRecord& record) const {
  NUV_INFO(logger(), resume_hint(resume_.path(), kept_bytes(file, record), file.size, own_command_line(),
                                 input_is_terminal()));
}

void UploadClient::remove_files() {
  for (const SubmissionTarget& target : resolved(resolver_.targets(entries_))) {
    const net::Response response =
        net::send_while_busy([&] { return net::perform(api_.request("DELETE", target.url)); }, busy_note(target.url));
    if (response.status == 204)
      NUV_INFO(logger(), "Delete file " + target.node_id);
    else
      NUV_WARNING(logger(), "Fail to delete file " + target.node_id + ": " + escape_service_text(response.body));
  }
}

void UploadClient::abort() {
  // An entry without an upload id aborts the one its record holds.
  std::map<std::string, std::string> recorded;
  if (resume_.exists())
    for (const nlohmann::json& entry : resume_.load()) {
      const auto id = text_member(entry, "id");
      const auto upload_id = text_member(entry, "upload_id");
      if (id && upload_id && !upload_id->empty() && mine(entry)) recorded[*id] = *upload_id;
    }
  for (const ResolvedFile& file : resolved(resolver_.files(entries_))) {
    std::optional<std::string> upload_id = file.upload_id;
    if ((!upload_id || upload_id->empty()) && recorded.contains(file.target.node_id))
      upload_id = recorded[file.target.node_id];
    if (!upload_id || upload_id->empty()) {
      NUV_WARNING(logger(), "No upload id for file " + file.target.node_id + ", nothing to abort");
      continue;
    }
    multipart_.abort(file.target.url, *upload_id);
    NUV_WARNING(logger(), "Abort multipart upload " + *upload_id);
    // The record of an upload that is gone can only fail a later resume.
    const std::string id = file.target.node_id;
    if (resume_.exists()) {
      const ResumeFile::Lock lock = resume_.lock();
      std::vector<nlohmann::json> left = resume_.exists() ? resume_.load() : std::vector<nlohmann::json>{};
      const size_t before = left.size();
      std::erase_if(left, [&](const nlohmann::json& entry) {
        return mine(entry) && text_member(entry, "id") == id && text_member(entry, "upload_id") == upload_id;
      });
      if (left.empty())
        resume_.remove();
      else if (left.size() != before)
        resume_.save(left);
    }
  }
}

}  // namespace nuv::upload
