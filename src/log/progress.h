#pragma once
// The two progress bars. On a terminal they redraw in place; elsewhere (a pipe, a CI log)
// they write a few whole lines instead of a flood of carriage returns.

#include <cstdint>
#include <memory>
#include <string>

namespace nuv::log {

class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void update(std::int64_t value) = 0;  // callers keep 0 <= value <= maximum
  virtual std::int64_t value() const = 0;
  virtual std::int64_t maximum() const = 0;
  virtual void finish() = 0;  // draws the bar at its maximum and ends its line; idempotent
};

// Percentage, bar, time left, speed; on standard output. Logs "{description} {id}:" at DEBUG first.
std::unique_ptr<ProgressBar> get_file_transfer_pbar(const std::string& identifier,
                                                    std::int64_t maximum,
                                                    const std::string& description = "Downloading");
// Percentage and bar; on standard error.
std::unique_ptr<ProgressBar> get_percentage_pbar(std::int64_t maximum);

// Banner lines framing one file's download (DEBUG, logger "utils").
void print_opening_header(const std::string& identifier);
void print_closing_header(const std::string& identifier);

// Collapses every run of white space into one space and trims both ends.
std::string STRIP(std::string_view text);

}  // namespace nuv::log
