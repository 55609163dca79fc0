#pragma once
// The run report: JSON Lines, one record per requested file as soon as its outcome is known,
// then one summary record. Each record goes out in one write to a file opened for appending,
// so that a run killed at any moment leaves whole lines.

#include <cstdint>
#include <string>

#include "common/outcome.h"
#include "common/unique_fd.h"

namespace nuv::log {

// One file's record, without the line end.
std::string file_record(const FileOutcome& outcome);

class RunReport {
 public:
  // Opens `path` for appending, creating it when missing. Throws LocalIoError when it cannot
  // be opened, and for a symbolic link, which is never followed.
  explicit RunReport(const std::string& path);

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
  UniqueFd fd_;
  long long files_ = 0;
  long long ok_ = 0;
  long long failed_ = 0;
  long long already_present_ = 0;
  long long side_files_failed_ = 0;  // recorded apart: not requested files
};

}  // namespace nuv::log
