#include "log/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "log/handlers.h"
#include "log/output_file.h"

namespace nuv::log {

namespace {

const char* status_of(const FileOutcome& outcome) {
  if (!outcome.done()) return "failed";
  return outcome.already_present ? "already present" : "ok";
}

std::string dump(const nlohmann::ordered_json& record) {
  // Escaped fields carry the exact bytes; a record must still be one valid line.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const std::string& run_id() {
  static const std::string id = [] {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(stamp) + "-" + std::to_string(::getpid());
  }();
  return id;
}

std::optional<std::string> escaped_bytes(const std::string& text) {
  if (is_valid_utf8(text)) return std::nullopt;
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    if (auto cp = decode_utf8(text, pos)) {
      if (text[pos] == '\\') out += '\\';
      out.append(text, pos, cp->length);
      pos += cp->length;
      continue;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[pos]));
    out += hex;
    ++pos;
  }
  return out;
}

std::string file_record(const FileOutcome& outcome, const ReportContext& context) {
  auto shown = [&context](const std::string& text) { return hide_secret(text, context.secret); };
  nlohmann::ordered_json record{{"type", "file"},
                                {"run_id", context.run_id}};
  if (context.shard) record["shard"] = *context.shard;
  record["id"] = shown(outcome.id);
  if (!outcome.latest_id.empty()) record["latest_id"] = shown(outcome.latest_id);
  record["name"] = shown(outcome.name);
  record["path"] = shown(outcome.path);
  // A name that is not UTF-8 shows as U+FFFD in "path"; this field names the file on disk.
  if (auto escaped = escaped_bytes(outcome.path)) record["path_escaped"] = shown(*escaped);
  record["bytes"] = outcome.bytes;
  record["md5_verified"] = outcome.md5_verified;
  record["attempts"] = outcome.attempts;
  record["seconds"] = outcome.seconds;
  record["status"] = status_of(outcome);
  if (!outcome.checked.empty()) record["checked"] = outcome.checked;
  if (outcome.failure) {
    record["kind"] = outcome.kind_text.empty() ? to_string(*outcome.failure) : outcome.kind_text;
    record["message"] = shown(outcome.message);
  }
  if (!outcome.side_of.empty()) {  // not a requested file: a side file of one
    record["type"] = "side_file";
    record["of"] = shown(outcome.side_of);
  }
  return dump(record);
}

RunReport::RunReport(const std::string& path, ReportContext context)
    : path_(path), context_(std::move(context)),
      fd_(open_output_file(path, "report file", "--report", false, 0644)) {
  // A last line without its line break (an editor, another program) gets one before ours.
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || st.st_size == 0) return;
  // Checked above to be a regular file, so reading it cannot block.
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  char last = '\n';
  if (in && ::pread(in.get(), &last, 1, st.st_size - 1) == 1) needs_line_break_ = last != '\n';
}

void RunReport::append(std::string line) {
  line += '\n';
  if (needs_line_break_) line.insert(0, 1, '\n');
  // One write per record: with O_APPEND it lands whole after whatever is there.
  const ssize_t n = ::write(fd_.get(), line.data(), line.size());
  if (n < 0) {
    if (errno != EINTR) throw LocalIoError(local_io_message(errno, path_));
    write_all(fd_.get(), line, path_);
  } else if (static_cast<size_t>(n) < line.size()) {
    write_all(fd_.get(), std::string_view(line).substr(static_cast<size_t>(n)), path_);
  }
  needs_line_break_ = false;
}

void RunReport::file(const FileOutcome& outcome) {
  append(file_record(outcome, context_));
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
  nlohmann::ordered_json record{{"type", "summary"}, {"run_id", context_.run_id}};
  if (context_.shard) record["shard"] = *context_.shard;
  record["command"] = command;
  record["files"] = files_;
  record["ok"] = ok_;
  record["failed"] = failed_;
  record["already_present"] = already_present_;
  record["bytes"] = bytes;
  record["seconds"] = seconds;
  record["exit_status"] = exit_status;
  if (side_files_failed_ > 0) record["side_files_failed"] = side_files_failed_;
  append(dump(record));
}

}  // namespace nuv::log
