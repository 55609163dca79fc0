#include "log/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/file_io.h"

namespace nuv::log {

namespace {

// Failure is tested first: an outcome that is not done counts as failed even if already_present is
// set. file() sorts its counters in the same order, so records and summary agree.
const char* status_of(const FileOutcome& outcome) {
  if (!outcome.done()) return "failed";
  return outcome.already_present ? "already present" : "ok";
}

}  // namespace

std::string file_record(const FileOutcome& outcome) {
  nlohmann::ordered_json record{{"type", "file"},
                                {"id", outcome.id},
                                {"name", outcome.name},
                                {"path", outcome.path},
                                {"bytes", outcome.bytes},
                                {"md5_verified", outcome.md5_verified},
                                {"attempts", outcome.attempts},
                                {"seconds", outcome.seconds},
                                {"status", status_of(outcome)}};
  if (!outcome.checked.empty()) record["checked"] = outcome.checked;
  if (outcome.failure) {
    record["kind"] = to_string(*outcome.failure);
    record["message"] = outcome.message;
  }
  if (!outcome.side_of.empty()) {  // not a requested file: a side file of one
    record["type"] = "side_file";
    record["of"] = outcome.side_of;
  }
  // Names from the service need not be UTF-8; a record must still be one valid line.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RunReport::RunReport(const std::string& path) : path_(path) {
  // O_NOFOLLOW makes open() fail with ELOOP when the last path component is a link. Missing
  // folders are not created.
  fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd_) return;
  if (errno == ELOOP)
    throw LocalIoError("The report file '" + path +
                       "' is a symbolic link, which is not followed. Give the path of a regular "
                       "file with --report.");
  throw LocalIoError("Unable to open the report file: " + local_io_message(errno, path) +
                     ". Give a path in a folder you can write to with --report.");
}

void RunReport::append(std::string line) {
  line += '\n';
  // One write per record: with O_APPEND it lands whole after whatever is there.
  const ssize_t n = ::write(fd_.get(), line.data(), line.size());
  // After EINTR nothing was written, so the whole line goes out again. After a short write only
  // the rest may follow: if 40 of 100 bytes went out, the remaining 60 are sent, since repeating
  // the start would corrupt the record.
  if (n < 0) {
    if (errno != EINTR) throw LocalIoError(local_io_message(errno, path_));
    write_all(fd_.get(), line, path_);
  } else if (static_cast<size_t>(n) < line.size()) {
    write_all(fd_.get(), std::string_view(line).substr(static_cast<size_t>(n)), path_);
  }
}

void RunReport::file(const FileOutcome& outcome) {
  append(file_record(outcome));
  if (!outcome.side_of.empty()) {
    if (!outcome.done()) ++side_files_failed_;
    return;
  }
  ++files_;
  if (!outcome.done()) ++failed_;
  else if (outcome.already_present) ++already_present_;
  else ++ok_;
}

void RunReport::summary(const std::string& command, std::int64_t bytes, double seconds, int exit_status) {
  nlohmann::ordered_json record{{"type", "summary"},    {"command", command},
                                {"files", files_},      {"ok", ok_},
                                {"failed", failed_},    {"already_present", already_present_},
                                {"bytes", bytes},       {"seconds", seconds},
                                {"exit_status", exit_status}};
  if (side_files_failed_ > 0) record["side_files_failed"] = side_files_failed_;
  append(record.dump());
}

}  // namespace nuv::log
