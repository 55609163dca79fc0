/*
 * Draws text progress bars and logs the header lines around a transfer. A bar draws itself when
 * constructed, again as update() reports values, and a last time in finish(); each drawing renders
 * one line from the current value, clock and width and hands it to a sink. On a terminal the line
 * is redrawn in place and limited by time, elsewhere whole lines appear at tenths. After drawing
 * on a terminal, the bar sets the flag that log output uses to end an open line.
 */
#include "log/progress.h"

#include <atomic>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "common/file_io.h"
#include "common/utf8.h"
#include "log/handlers.h"
#include "log/log.h"

namespace nuv::log {

namespace {

constexpr int DEFAULT_COLUMNS = 80;
// On a terminal, at most this often; a 1 MiB chunk arrives far more often on a fast link.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);

Logger& utils_logger() { return get_logger("utils"); }

std::string hms(std::chrono::steady_clock::duration d) {
  const long long total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char buf[32];
  // Hours are not wrapped into days: 3725 seconds give "1:02:05", 100 hours "100:00:00".
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return buf;
}

std::string speed_text(double bytes_per_second) {
  static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t unit = 0;
  // The second condition stops at the last unit, so huge rates grow in number instead of reading
  // past the table: 1536 gives "1.50 KiB/s".
  while (bytes_per_second >= 1024.0 && unit + 1 < std::size(UNITS)) {
    bytes_per_second /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%6.2f %s/s", bytes_per_second, UNITS[unit]);
  return buf;
}

// Counts code points, so that a non-ASCII identifier is centred as the user sees it.
std::size_t display_length(std::string_view s) {
  // In UTF-8 every byte of a character after its first has the form 10xxxxxx; leaving those out
  // counts each character once.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The label's characters one by one, each safe to put on a terminal line.
std::vector<std::string> label_characters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = decode_utf8(text, i);
    // Control characters, C1 ones included, could move the cursor or start a sequence.
    const bool control = cp && (cp->value < 0x20 || (cp->value >= 0x7F && cp->value < 0xA0));
    // A byte that does not decode is skipped alone, so that decoding can pick up again at the next
    // one; a control character is replaced as a whole.
    if (!cp || control) {
      out.emplace_back("?");
      i += cp ? cp->length : 1;
    } else {
      out.emplace_back(text.substr(i, cp->length));
      i += cp->length;
    }
  }
  return out;
}

std::string centred(const std::string& identifier) {
  constexpr std::size_t FIELD = 50;
  const std::string text = " " + identifier + " ";
  const std::size_t len = display_length(text);
  // The length includes the two spaces. "abc" gives 5, so 45 dashes are missing: 22 go left and
  // the odd one right, 23. Longer text is returned uncut, without dashes.
  if (len >= FIELD) return text;
  const std::size_t missing = FIELD - len;
  const std::size_t left = missing / 2;
  return std::string(left, '-') + text + std::string(missing - left, '-');
}

TextProgressBar::Sink fd_sink(int fd) {
  return [fd](std::string_view text) {
    // Keep the order with text that went through stdio.
    std::fflush(fd == STDERR_FILENO ? stderr : stdout);
    write_all_noexcept(fd, text);
  };
}

std::atomic<bool> bars_shown{true};

std::unique_ptr<ProgressBar> make_bar(BarKind kind, std::int64_t maximum, int fd,
                                      const std::string& label, std::int64_t initial = 0) {
  TextProgressBar::Options options;
  options.initial = initial;
  options.kind = kind;
  options.maximum = maximum;
  options.label = label;
  // The switch is read once, when the bar is made; changing it later does not affect bars that
  // already exist.
  options.sink = bars_shown ? fd_sink(fd) : TextProgressBar::Sink([](std::string_view) {});
  options.terminal = ::isatty(fd) == 1;
  // Asked again at each drawing, so a bar follows a terminal that is resized while it runs.
  options.columns = [fd] { return terminal_columns(fd); };
  return std::make_unique<TextProgressBar>(std::move(options));
}

// The fewest bar columns worth drawing beside a label.
constexpr int MIN_BAR_INNER = 10;
// A label squeezed below this says nothing useful: the bar goes without it.
constexpr int MIN_LABEL = 8;

}  // namespace

std::string fit_label(std::string_view label, int room) {
  const auto chars = label_characters(label);
  const auto join = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t k = from; k < to; ++k) s += chars[k];
    return s;
  };
  if (room <= 0 || chars.empty()) return {};
  if (static_cast<int>(chars.size()) <= room) return join(0, chars.size());
  if (room < MIN_LABEL) return {};
  // Keep the end a little longer than the start: a file's extension and version sit there.
  const std::size_t keep = static_cast<std::size_t>(room) - 3;
  // Three columns went to the dots. For a room of 20, 17 characters are kept: 8 from the start and
  // 9 from the end.
  const std::size_t head = keep / 2;
  const std::size_t tail = keep - head;
  return join(0, head) + "..." + join(chars.size() - tail, chars.size());
}

std::string path_label(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b/" gives "b". A path of slashes alone has shrunk to
  // "/" and is returned as that, not as an empty name.
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path
                                                                         : path.substr(slash + 1));
}

int terminal_columns(int fd) {
  struct winsize ws {};
  // The call fails on a pipe or file, and a terminal may report a width of 0; both get the
  // default.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return DEFAULT_COLUMNS;
}

TextProgressBar::TextProgressBar(Options options) : options_(std::move(options)) {
  start_ = now();
  value_ = options_.initial;
  // A resumed transfer starts from its own tenth: at 45 percent this is 4, so the next whole line
  // comes at 50. The value must be set before, as percent() reads it.
  last_step_ = percent() / 10;
  draw();
}

std::chrono::steady_clock::time_point TextProgressBar::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

int TextProgressBar::percent() const {
  // Nothing to do is done once the caller says so.
  if (options_.maximum <= 0) return finished_ ? 100 : 0;
  // Clamping keeps the result within 0 to 100 even when the value overshoots, and render() relies
  // on that for its fill. The fraction is dropped, so 100 appears only at the maximum.
  const auto v = std::clamp<std::int64_t>(value_, 0, options_.maximum);
  return static_cast<int>(static_cast<double>(v) * 100.0 / static_cast<double>(options_.maximum));
}

std::string TextProgressBar::render() const {
  const int columns = options_.columns ? options_.columns() : DEFAULT_COLUMNS;
  // One column short of the width: a full line would wrap on some terminals.
  const int width = std::max(columns - 1, 1);

  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", percent());
  std::string tail = " ";
  if (options_.kind == BarKind::FileTransfer) {
    const auto elapsed = now() - start_;
    std::string eta;
    if (finished_) {
      eta = "Time: " + hms(elapsed);
    } else if (value_ - options_.initial <= 0 || options_.maximum <= 0) {
      eta = "ETA:  --:--:--";
    } else {
      // Time left is the elapsed time scaled by what remains over what this run has done: 25 of
      // 100 in 10 seconds gives 10 * 75 / 25 = 30 seconds. The initial part is left out, as it
      // took no time here; the branch above keeps the divisor over zero.
      const double left = static_cast<double>(std::max<std::int64_t>(options_.maximum - value_, 0));
      eta = "ETA:  " + hms(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           elapsed * (left / static_cast<double>(value_ - options_.initial))));
    }
    const double secs = std::chrono::duration<double>(elapsed).count();
    const double rate =
        secs > 0 ? static_cast<double>(std::max<std::int64_t>(value_ - options_.initial, 0)) / secs : 0;
    tail = " " + eta + " " + speed_text(rate) + " ";
  }

  // Everything but label and bar filling: the percentage, a space, the tail and the two brackets.
  // For a plain percentage bar that is 4 + 1 + 1 + 2 = 8.
  const int fixed = static_cast<int>(std::char_traits<char>::length(pct)) + 1 +
                    static_cast<int>(tail.size()) + 2;
  std::string label;
  int label_columns = 0;
  if (!options_.label.empty()) {
    // Room is what remains after the smallest bar and the space behind the label. With 80 columns
    // and a plain percentage bar: 79 - 8 - 10 - 1 = 60.
    label = fit_label(options_.label, width - fixed - MIN_BAR_INNER - 1);
    if (!label.empty()) {
      label_columns = static_cast<int>(display_length(label)) + 1;
      label += ' ';
    }
  }
  const int inner = width - fixed - label_columns;
  std::string bar = "[";
  if (inner > 0) {
    // Rounded down, so the bar is full only at 100 percent: 50 percent of 71 columns fills 35.
    const int fill = percent() * inner / 100;
    bar += std::string(fill, '#') + std::string(inner - fill, ' ');
  }
  bar += "]";
  std::string line = std::string(pct) + " " + bar + tail;
  // Elide on narrow terminals (a label is only there when the rest fits).
  if (static_cast<int>(line.size()) > width) line.resize(width);
  return label + line;
}

void TextProgressBar::draw() {
  if (!options_.sink) return;
  last_draw_ = now();
  std::string text;
  // The carriage return puts the new line over the old one, so no break may follow until the bar
  // is finished.
  if (options_.terminal) text += '\r';
  text += render();
  if (!options_.terminal || finished_) text += '\n';
  options_.sink(text);
  if (options_.terminal) set_terminal_line_open(!finished_);
}

void TextProgressBar::update(std::int64_t value) {
  if (finished_) return;
  value_ = value;
  if (options_.terminal) {
    // A value that comes too soon is stored but not drawn; the next drawing or finish() shows it.
    if (now() - last_draw_ >= REDRAW_INTERVAL) draw();
    return;
  }
  // Whole lines: one at every tenth reached; the last one is left to finish().
  const int step = percent() / 10;
  // A jump over several tenths gives one line: from 12 to 47 percent only 47 is drawn. Falling
  // values draw nothing.
  if (step > last_step_ && step < 10) {
    last_step_ = step;
    draw();
  }
}

void TextProgressBar::finish() {
  if (finished_) return;
  // Set before drawing, because the drawing depends on it for the total time, the closing line
  // break and the 100 percent of an empty task. The value is only clamped, not raised to the
  // maximum, so a transfer that stopped early keeps its true percentage.
  finished_ = true;
  value_ = std::clamp<std::int64_t>(value_, 0, std::max<std::int64_t>(options_.maximum, 0));
  draw();
}

std::unique_ptr<ProgressBar> get_file_transfer_pbar(const std::string& identifier,
                                                    std::int64_t maximum,
                                                    const std::string& description,
                                                    const std::string& label,
                                                    std::int64_t initial) {
  // Logged before the bar is made, since the constructor draws at once and this line would
  // otherwise land behind the bar.
  NUV_DEBUG(utils_logger(), description + " " + identifier + ":");
  return make_bar(BarKind::FileTransfer, maximum, STDOUT_FILENO, label, initial);
}

void set_bars_shown(bool shown) { bars_shown = shown; }

std::unique_ptr<ProgressBar> get_percentage_pbar(std::int64_t maximum, const std::string& label) {
  return make_bar(BarKind::Percentage, maximum, STDERR_FILENO, label);
}

void print_opening_header(const std::string& identifier) {
  NUV_DEBUG(utils_logger(), "");
  NUV_DEBUG(utils_logger(), "v" + centred(identifier) + "v");
}

void print_closing_header(const std::string& identifier) {
  NUV_DEBUG(utils_logger(), "^" + centred(identifier) + "^");
}


}  // namespace nuv::log
