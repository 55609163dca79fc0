#pragma once
// The once-per-run logging set-up from the logging options shared by download and upload.

#include <optional>
#include <string>
#include <vector>

namespace nuv::log {

// The logger the HTTP layer writes its own diagnostics through; set-up holds it at WARNING so
// they never show, not even with --debug.
inline constexpr const char* HTTP_LOGGER = "nuv-http";

// The logger of a command's closing summary: shown at INFO even in a quiet run (which shows
// the summary only when something failed).
inline constexpr const char* SUMMARY_LOGGER = "nuv-summary";

inline constexpr const char* LOG_FILE_FORMAT = "%(asctime)s: %(levelname)s: %(message)s";

// What the command line asked of logging.
struct LoggingOptions {
  std::vector<std::string> levels;  // level names; the lowest wins, none means INFO
  bool color_off = false;
  bool quiet = false;  // no bars, nothing below WARNING
  std::optional<std::string> log_file;
};

// Whether the run was set up quiet: a run that succeeds then prints nothing at all.
bool quiet_run();

// Sets the root level and handlers (called once, after parsing; a second call replaces the
// root's handlers). No handler ever writes `secret` (the token).
void setup_logging(const LoggingOptions& options, const std::string& secret = {});

}  // namespace nuv::log
