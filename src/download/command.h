#pragma once
// The download command's handler.

#include <cstdint>
#include <optional>
#include <string>

#include "common/outcome.h"

namespace nuv::cli {
class ArgumentParser;
class Namespace;
}  // namespace nuv::cli

namespace nuv::download {

class NUVHTTPDownloadClient;

// What the closing summary and the records of ids that share a file need of one outcome, kept
// for every file of a run (the whole outcome goes to the report the moment it is known).
struct OutcomeSummary {
  std::string id;
  std::string latest_id;
  // Only with a latest id: what an id that shares the file is told.
  std::string name;
  std::string path;
  std::int64_t bytes = 0;
  std::int64_t moved = 0;  // bytes that crossed the network for it in this run
  std::uint32_t side_files_failed = 0;
  bool done = false;

  static OutcomeSummary of(const FileOutcome& outcome);
};

// Runs the download command; true when any download failed (exit status 2).
// `parser` is the download sub-command's parser, for the handler's own argument faults.
bool handle_download(cli::Namespace& args, cli::ArgumentParser& parser);

// Retries one failed big file up to `retry_amount` times (asking first with `no_auto_retry`);
// the outcome of the last attempt, its attempts counting the failure given. Throws at end of
// input while asking.
FileOutcome retry_download(NUVHTTPDownloadClient& client, const FileOutcome& failed, long long retry_amount,
                           bool no_auto_retry, double wait_time);

// "Run the same command again to resume: 412 MiB of 1.0 GiB kept."
std::string resume_line(std::int64_t kept, std::int64_t total);

// A decimal number as the user would write it: 5.0, 0.5, 2.25.
std::string format_seconds(double seconds);

}  // namespace nuv::download
