#pragma once
// The run report: JSON Lines, one record per requested file as soon as its outcome is known,
// then one summary record. Each record goes out in one write to a file opened for appending,
// so that a run killed at any moment leaves whole lines. Every record names its run (and the
// shard), so that the reports of several runs appended to one file still tell them apart.

#include <cstdint>
#include <optional>
#include <string>

#include "common/outcome.h"
#include "common/unique_fd.h"

namespace nuv::log {

// One id per process: the UTC start time and the pid, such as "20270102T231639Z-4711".
const std::string& run_id();

// What every record of one run carries besides its own fields.
struct ReportContext {
  std::string run_id = log::run_id();
  std::optional<std::string> shard;  // "K/N" with --shard
  std::string secret;                // the token: shown as on the console, never in clear
};

// One file's record, without the line end.
std::string file_record(const FileOutcome& outcome, const ReportContext& context = {});

// Bytes that are not UTF-8 as "\xNN" (and a backslash as "\\"), so that the text names the
// same bytes; nothing when the text is UTF-8 already.
std::optional<std::string> escaped_bytes(const std::string& text);

class RunReport {
 public:
  // Opens `path` for appending, creating it when missing. Throws LocalIoError when it cannot
  // be opened, for a symbolic link (never followed), and for anything a writer could block on
  // or that the run reads (log/output_file.h).
  explicit RunReport(const std::string& path, ReportContext context = {});

  // Appends the file's record and counts it for the summary (a side file, as
  // "side_files_failed" when it failed, not among the files). Throws LocalIoError.
  void file(const FileOutcome& outcome);
  // Appends the summary of the files recorded so far; `bytes` and `seconds` as the closing
  // summary of the command gives them. Throws LocalIoError.
  void summary(const std::string& command, std::int64_t bytes, double seconds, int exit_status);

  const std::string& path() const { return path_; }

 private:
  void append(std::string line);

  std::string path_;
  ReportContext context_;
  UniqueFd fd_;
  bool needs_line_break_ = false;  // the file ended inside a line when it was opened
  long long files_ = 0;
  long long ok_ = 0;
  long long failed_ = 0;
  long long already_present_ = 0;
  long long side_files_failed_ = 0;  // recorded apart: not requested files
};

}  // namespace nuv::log
