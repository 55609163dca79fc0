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
  virtual void finish() = 0;  // draws the bar at its maximum and ends its line; idempotent
  // Ends the line where the bar stands, for a transfer that stopped short; idempotent.
  virtual void stop() {}
};

// Percentage, bar, time left, speed; on standard output. Logs "{description} {id}:" at DEBUG first.
// `initial` bytes were there before this run: the bar starts there, and its speed and time left
// count only what comes after.
std::unique_ptr<ProgressBar> get_file_transfer_pbar(const std::string& identifier,
                                                    std::int64_t maximum,
                                                    const std::string& description = "Downloading",
                                                    std::int64_t initial = 0);
// Percentage and bar; on standard error.
std::unique_ptr<ProgressBar> get_percentage_pbar(std::int64_t maximum);

// Runs `f` on every element, advancing the bar by one as each element is taken, and finishes
// the bar at the end of the sequence.
template <typename Range, typename F>
void for_each_with_bar(ProgressBar& bar, Range&& items, F&& f) {
  for (auto&& item : items) {
    bar.update(bar.value() + 1);
    f(item);
  }
  bar.finish();
}

// Banner lines framing one file's download (DEBUG, logger "utils").
void print_opening_header(const std::string& identifier);
void print_closing_header(const std::string& identifier);

// Collapses every run of white space into one space and trims both ends.
std::string STRIP(std::string_view text);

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
    Sink sink;
    bool terminal = false;           // redraw in place with "\r"
    std::function<int()> columns;    // line width; empty: 80
    Clock clock;                     // empty: steady_clock
    std::int64_t initial = 0;        // where the bar starts; speed counts from here
  };

  // Starts the bar: draws it at 0.
  explicit TextProgressBar(Options options);

  void update(std::int64_t value) override;
  std::int64_t value() const override { return value_; }
  std::int64_t maximum() const override { return options_.maximum; }
  void finish() override;
  void stop() override;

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
