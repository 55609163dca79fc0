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
