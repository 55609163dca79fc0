#include "upload/client.h"

#include <cctype>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/service_text.h"
#include "log/log.h"

namespace nuv::upload {

namespace {

log::Logger& logger() { return log::get_logger("upload-client"); }

}  // namespace

UploadClient::UploadClient(const UploadOptions& options, std::vector<nlohmann::json> entries,
                           const std::string& manifest_name)
    : api_(options.token, options.server, options.verify),
      lookup_(api_),
      resolver_(api_, lookup_),
      simple_(api_),
      multipart_(api_, options.part_size, options.processes),
      resume_(manifest_name),
      multipart_allowed_(options.multipart),
      entries_(std::move(entries)),
      pending_(entries_.begin(), entries_.end()) {}

template <class T>
std::vector<T> UploadClient::resolved(Resolution<T> resolution) {
  // The files resolved before a failure still go; the failure is told before any of them.
  if (resolution.failure) NUV_ERROR(logger(), *resolution.failure);
  return std::move(resolution.resolved);
}

void UploadClient::resume_if_asked() {
  if (!resume_.exists()) return;
  const std::optional<std::string> answer = read_line_interruptible(
      "Found a " + resume_.path() + ". Press Y to resume last upload and n to start a new upload [Y/n]: ");
  if (!answer) throw LocalIoError("No answer to the resume question: standard input is closed");
  std::string lowered = *answer;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "n" || lowered == "no") return;
  entries_ = resume_.load();
  pending_.assign(entries_.begin(), entries_.end());
}

void UploadClient::upload() {
  resume_if_asked();
  for (const ResolvedFile& file : resolved(resolver_.files(entries_))) {
    send(file);
    if (!pending_.empty()) pending_.pop_front();
  }
}

void UploadClient::send(const ResolvedFile& file) {
  NUV_INFO(logger(), "Attempting to upload to " + file.target.url);
  if (!multipart_allowed_) {
    send_simple(file);
  } else if (file.size < multipart_.part_size()) {
    NUV_INFO(logger(), "File size smaller than part size " + std::to_string(multipart_.part_size()) +
                           ", do simple upload");
    send_simple(file);
  } else {
    send_in_parts(file);
  }
}

void UploadClient::send_simple(const ResolvedFile& file) {
  try {
    simple_.upload(file);
  } catch (const TransferError& e) {
    // A refusal carries its finished message; any other failure is told with its cause.
    if (e.kind() == FailureKind::refused) {
      NUV_ERROR(logger(), e.what());
    } else {
      NUV_ERROR(logger(), e.what());
      NUV_ERROR(logger(), "Upload failed " + std::string(e.what()));
    }
    return;
  }
  try {
    resume_.remove();
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), e.what());
    NUV_ERROR(logger(), "Upload failed " + std::string(e.what()));
    return;
  }
  NUV_INFO(logger(), "Upload finished for file " + file.target.node_id);
}

void UploadClient::send_in_parts(const ResolvedFile& file) {
  std::string upload_id;
  try {
    upload_id = multipart_.start(file);
  } catch (const TransferError& e) {
    // Refused: the file is skipped, with nothing to resume. Anything else ends the command.
    if (e.kind() != FailureKind::refused) throw;
    NUV_ERROR(logger(), e.what());
    return;
  }
  try {
    multipart_.finish(file, upload_id);
  } catch (const std::exception& e) {
    NUV_WARNING(logger(), "Saving unfinished upload file");
    save_resume_file(upload_id);
    NUV_INFO(logger(), "Saved to " + resume_.path());
    NUV_ERROR(logger(), "Failure: " + std::string(e.what()));
    return;
  }
  resume_.remove();
}

// The file in hand, with its upload id so that the next run continues it, and every entry after it.
void UploadClient::save_resume_file(const std::string& upload_id) {
  if (!pending_.empty()) pending_.front()["upload_id"] = upload_id;
  resume_.save({pending_.begin(), pending_.end()});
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
