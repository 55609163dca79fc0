#pragma once
// The logging options shared by download and upload, and the once-per-run set-up.

#include <string>

namespace nuv::cli {
class ArgumentParser;
class Namespace;
}  // namespace nuv::cli

namespace nuv::log {

// The logger the HTTP layer writes its own diagnostics through; set-up holds it at WARNING so
// they never show, not even with --debug.
inline constexpr const char* HTTP_LOGGER = "nuv-http";

// The logger of a command's closing summary: shown at INFO even in a quiet run.
inline constexpr const char* SUMMARY_LOGGER = "nuv-summary";

inline constexpr const char* LOG_FILE_FORMAT = "%(asctime)s: %(levelname)s: %(message)s";

// Adds --debug, --log-file, --color_off and -q/--quiet to the common option set.
void config(cli::ArgumentParser& common);
// Sets the root level and handlers from the parsed arguments (called once, after parsing;
// a second call replaces the root's handlers). No handler ever writes `secret` (the token).
void setup_logging(const cli::Namespace& args, const std::string& secret = {});

// The --log-file converter: opens the path for appending (creating, never truncating) and
// returns it; throws cli::ArgumentTypeError naming the path and the reason.
std::string open_log_file(const std::string& path);

}  // namespace nuv::log
