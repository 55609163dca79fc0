#include "log/summary.h"

#include <cstdio>
#include <iterator>

#include "common/portability.h"
#include "log/log.h"
#include "log/setup.h"

namespace nuv::log {

std::string binary_size(std::int64_t bytes) {
  static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // PiB is the last unit, so larger values stay in it.
  while (value >= 1024.0 && unit + 1 < std::size(UNITS)) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[32];
  // The switch to whole numbers comes at 9.95 because %.1f would print 9.96 as 10.0.
  if (unit == 0) std::snprintf(buffer, sizeof buffer, "%lld B", static_cast<long long>(bytes));
  else if (value < 9.95) std::snprintf(buffer, sizeof buffer, "%.1f %s", value, UNITS[unit]);
  else std::snprintf(buffer, sizeof buffer, "%.0f %s", value, UNITS[unit]);
  return buffer;
}

std::string transfer_line(std::int64_t bytes, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  // From 0.05 s the time prints as at least 0.1 s, and the division never meets zero: 1048576
  // bytes in 2 s give 512 KiB/s.
  std::string line = binary_size(bytes) + " in " + time;
  // A rate over a few milliseconds says nothing.
  if (seconds >= 0.05 && bytes > 0)
    line += " (" + binary_size(static_cast<std::int64_t>(static_cast<double>(bytes) / seconds)) +
            "/s on average)";
  return line + ".";
}

void log_summary(const Summary& summary, bool color_off, bool run_failed) {
  if (quiet_run() && !run_failed && summary.failed == 0 && summary.side_files_failed == 0) return;
  Logger& out = get_logger(SUMMARY_LOGGER);
  auto label = [color_off](const std::string& text, const char* color) {
    return color_off ? text : colored(text, color);
  };
  NUV_INFO(out, label(summary.done_label, "green") + ": " + std::to_string(summary.done));
  if (summary.failed > 0) {
    std::string ids;
    for (const auto& id : summary.failed_ids) ids += (ids.empty() ? " (" : ", ") + id;
    if (!ids.empty()) ids += ")";
    NUV_INFO(out, label(summary.failed_label, "red") + ": " + std::to_string(summary.failed) + ids);
  }
  if (summary.side_files_failed > 0)
    NUV_INFO(out, label("Failed side files", "red") + ": " + std::to_string(summary.side_files_failed));
  NUV_INFO(out, transfer_line(summary.bytes, summary.seconds));
}

}  // namespace nuv::log
