#pragma once
// The closing summary of a command: its counts, labelled and coloured alike on both sides,
// and one line of bytes, time and mean rate. Written through the summary logger, so a quiet
// run still shows it.

#include <cstdint>
#include <string>
#include <vector>

namespace nuv::log {

// "512 B", "1.5 MiB", "12 GiB": binary units, one decimal below ten.
std::string binary_size(std::int64_t bytes);
// "12 MiB in 3.2 s (3.7 MiB/s on average)."
std::string transfer_line(std::int64_t bytes, double seconds);

struct Summary {
  std::string done_label;    // "Successfully downloaded"
  std::string failed_label;  // "Failed downloads"
  long long done = 0;
  long long failed = 0;
  std::vector<std::string> failed_ids;  // named after the count when given
  std::int64_t bytes = 0;
  double seconds = 0;
  long long side_files_failed = 0;  // related files and annotations of files counted done
};
// Logs the counts (the failed lines only when something failed) and the transfer line. A
// quiet run shows them only when it failed (`run_failed`, or a failure counted).
void log_summary(const Summary& summary, bool color_off, bool run_failed = false);

}  // namespace nuv::log
