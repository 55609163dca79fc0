#pragma once
// The two progress bars. On a terminal they redraw in place; elsewhere (a pipe, a CI log)
// they write a few whole lines instead of a flood of carriage returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nuv::log {

class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void update(std::int64_t value) = 0;  // callers keep 0 <= value <= maximum
  virtual std::int64_t value() const = 0;
  virtual std::int64_t maximum() const = 0;
  // Draws the bar at the value reached and ends its line; idempotent. Work that stopped short
  // stays short of 100%: only a bar whose value reached the maximum is drawn full.
  virtual void finish() = 0;
};

// Label, percentage, bar, time left, speed; on standard output. Logs "{description} {id}:" at
// DEBUG first. The label (the file's name, say) leads the line, shortened to fit the width.
// `initial` bytes were there before this run: the bar starts there, and its speed and time left
// count only what comes after.
std::unique_ptr<ProgressBar> get_file_transfer_pbar(const std::string& identifier,
                                                    std::int64_t maximum,
                                                    const std::string& description = "Downloading",
                                                    const std::string& label = "",
                                                    std::int64_t initial = 0);
// Whether the factories' bars draw anything (a quiet run: no); they count either way.
void set_bars_shown(bool shown);

// Label, percentage and bar; on standard error.
std::unique_ptr<ProgressBar> get_percentage_pbar(std::int64_t maximum,
                                                 const std::string& label = "");

// What a bar's label shows: control bytes and broken UTF-8 become "?", and a label longer than
// `room` code points keeps its start and end around "...". Empty when `room` is too small to
// say anything.
std::string fit_label(std::string_view label, int room);
// A bar label for a local file: its last path component.
std::string path_label(std::string_view path);

// Banner lines framing one file's download (DEBUG, logger "utils").
void print_opening_header(const std::string& identifier);
void print_closing_header(const std::string& identifier);


// The bar machinery behind the two factories, open to tests: output goes to a sink, and
// the terminal decision, width and clock are given.
enum class BarKind { FileTransfer, Percentage };

class TextProgressBar : public ProgressBar {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    BarKind kind = BarKind::Percentage;
    std::int64_t maximum = 0;
    std::int64_t initial = 0;        // where the bar starts; speed counts from here
    std::string label;               // leads the line; empty: none
    Sink sink;
    bool terminal = false;           // redraw in place with "\r"
    std::function<int()> columns;    // line width; empty: 80
    Clock clock;                     // empty: steady_clock
  };

  // Starts the bar: draws it at `initial`.
  explicit TextProgressBar(Options options);

  void update(std::int64_t value) override;
  std::int64_t value() const override { return value_; }
  std::int64_t maximum() const override { return options_.maximum; }
  void finish() override;

  // The bar's text at its current value, without "\r" or line break.
  std::string render() const;

 private:
  std::chrono::steady_clock::time_point now() const;
  int percent() const;
  void draw();

  Options options_;
  std::int64_t value_ = 0;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  int last_step_ = 0;
};

// The number of columns of the terminal on `fd`, or 80 when it cannot be told.
int terminal_columns(int fd);

}  // namespace nuv::log
