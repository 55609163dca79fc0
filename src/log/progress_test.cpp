/*
 * Drives the text bars through a string sink, a fixed width and a hand-moved clock, so that whole
 * lines of output can be compared exactly. Most tests build their settings with the options()
 * helper, push values through update() and finish(), then inspect either the collected text or
 * render(). Label trimming and the banners are checked from tables of cases, the banners through a
 * handler hung on the root logger. One test goes through the file transfer factory and real
 * standard output.
 */
#include "log/progress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "log/handlers.h"
#include "log/log.h"

namespace nuv::log {
namespace {

using namespace std::chrono_literals;

// Time stands still until a test moves `now`. The function from fn() holds a pointer to this
// object, so the clock must outlive the bar and must not be moved or copied in its place.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  TextProgressBar::Clock fn() {
    return [this] { return now; };
  }
};

// A final line break adds no empty entry: "a\nb\n" gives two lines, so line counts below are
// counts of drawn lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sink keeps a reference to `out`, which must therefore outlive the bar. Without a clock the
// option stays empty and the bar runs on real time.
TextProgressBar::Options options(BarKind kind, std::int64_t maximum, std::string& out,
                                 bool terminal, int columns, FakeClock* clock = nullptr) {
  TextProgressBar::Options o;
  o.kind = kind;
  o.maximum = maximum;
  o.sink = [&out](std::string_view text) { out += text; };
  o.terminal = terminal;
  o.columns = [columns] { return columns; };
  if (clock) o.clock = clock->fn();
  return o;
}

// Off a terminal: a few whole lines, never a carriage return, every line within the width.
TEST(ProgressBarTest, PipeGetsWholeLines) {
  for (BarKind kind : {BarKind::Percentage, BarKind::FileTransfer}) {
    std::string out;
    FakeClock clock;
    TextProgressBar bar(options(kind, 1000, out, false, 60, &clock));
    // A thousand updates, one per thousandth, must collapse to lines at 0%, 10% and so on. Line
    // index 5 is thus the 50% line, and the limit of 59 is the width of 60 less one column.
    for (int v = 1; v <= 1000; ++v) {
      clock.now += 1ms;
      bar.update(v);
    }
    bar.finish();
    bar.finish();  // a second finish draws nothing

    EXPECT_EQ(out.find('\r'), std::string::npos);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const auto lines = split_lines(out);
    // The start, one line per tenth from 10% to 90%, and the finish.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines.front().substr(0, 6), "  0% [");
    EXPECT_EQ(lines[5].substr(0, 5), " 50% ");
    EXPECT_EQ(lines.back().substr(0, 6), "100% [");
    EXPECT_NE(lines.back().find("[####"), std::string::npos);
    EXPECT_EQ(lines.back().find("# "), std::string::npos);  // the bar is full
    for (const auto& line : lines) EXPECT_LE(line.size(), 59u) << line;
  }
}

TEST(ProgressBarTest, TerminalRedrawsInPlaceAtMostTenTimesASecond) {
  std::string out;
  FakeClock clock;
  TextProgressBar bar(options(BarKind::Percentage, 100, out, true, 40, &clock));
  // The text fills 39 of the 40 columns: 6 for "  0% [", 31 for the bar and 2 for "] ".
  EXPECT_EQ(out, "\r  0% [" + std::string(31, ' ') + "] ");

  out.clear();
  for (int v = 1; v <= 50; ++v) bar.update(v);  // no time has passed: no redraw
  EXPECT_EQ(out, "");
  EXPECT_EQ(bar.value(), 50);

  // A tenth of a second is just enough for a redraw. The filled part is rounded down: 51% of 31
  // cells is 15.81, so 15 are drawn.
  clock.now += 100ms;
  bar.update(51);
  EXPECT_EQ(out, "\r 51% [" + std::string(15, '#') + std::string(16, ' ') + "] ");

  // The bar's line stays open for the next redraw; a log line would end it first.
  EXPECT_TRUE(take_terminal_line_open());

  out.clear();
  // The clock has not moved since the last redraw, so this update stays silent and finish() must
  // draw the full bar itself. The exact comparison also catches a bar drawn twice.
  bar.update(100);
  bar.finish();
  EXPECT_EQ(out, "\r100% [" + std::string(31, '#') + "] \n");
  EXPECT_FALSE(take_terminal_line_open());
  EXPECT_EQ(bar.value(), 100);
  out.clear();
  bar.finish();
  bar.update(3);
  EXPECT_EQ(out, "");
}

TEST(ProgressBarTest, FileTransferShowsTimeLeftAndSpeed) {
  std::string out;
  FakeClock clock;
  const std::int64_t MiB = 1 << 20;
  TextProgressBar bar(options(BarKind::FileTransfer, 20 * MiB, out, true, 80, &clock));
  EXPECT_NE(bar.render().find("ETA:  --:--:--"), std::string::npos) << bar.render();

  // 10 MiB in 10 seconds is 1 MiB/s, and the 10 MiB still to come need another 10 seconds.
  clock.now += 10s;
  bar.update(10 * MiB);
  const std::string half = bar.render();
  EXPECT_EQ(half.substr(0, 5), " 50% ");
  EXPECT_NE(half.find(" ETA:  0:00:10 "), std::string::npos) << half;
  EXPECT_NE(half.find("  1.00 MiB/s "), std::string::npos) << half;
  EXPECT_EQ(half.size(), 79u);

  // The value stays at half, yet finish() replaces the time left with the time taken: 10 + 10
  // seconds since the start.
  clock.now += 10s;
  bar.finish();
  EXPECT_NE(out.find("Time: 0:00:20"), std::string::npos) << out;
}

// A resumed transfer starts at the kept share; speed and time left count this run's bytes only.
TEST(ProgressBarTest, ResumedTransferCountsOnlyThisRun) {
  std::string out;
  FakeClock clock;
  const std::int64_t MiB = 1 << 20;
  auto o = options(BarKind::FileTransfer, 40 * MiB, out, true, 80, &clock);
  o.initial = 20 * MiB;
  TextProgressBar bar(std::move(o));
  EXPECT_EQ(bar.render().substr(0, 5), " 50% ");
  EXPECT_NE(bar.render().find("ETA:  --:--:--"), std::string::npos) << bar.render();
  // This run moved 10 MiB in 10 seconds, with 10 MiB left. Counting the kept 20 MiB as well would
  // show 3 MiB/s and a time left of about 3 seconds.
  clock.now += 10s;
  bar.update(30 * MiB);
  EXPECT_NE(bar.render().find(" ETA:  0:00:10 "), std::string::npos) << bar.render();
  EXPECT_NE(bar.render().find("  1.00 MiB/s "), std::string::npos) << bar.render();
}

// A transfer that stopped short ends its line where it stood, never at 100%.
TEST(ProgressBarTest, FinishLeavesAnUnfinishedBarWhereItStood) {
  std::string out;
  TextProgressBar bar(options(BarKind::FileTransfer, 1000, out, false, 60));
  bar.update(420);
  bar.finish();
  bar.finish();
  EXPECT_EQ(out.find("100%"), std::string::npos) << out;
  EXPECT_NE(split_lines(out).back().find(" 42% "), std::string::npos) << out;
  EXPECT_NE(out.find("Time: "), std::string::npos) << out;
}

TEST(ProgressBarTest, NarrowTerminalElidesTheLine) {
  std::string out;
  FakeClock clock;
  TextProgressBar bar(options(BarKind::FileTransfer, 10, out, true, 20, &clock));
  bar.finish();
  // Redraws share one line here, since "\r" does not split it; the text after the last "\r" is
  // what remains visible. Were there none, rfind gives npos, and npos + 1 wraps to 0, which takes
  // the whole line.
  for (const auto& line : split_lines(out)) {
    const auto text = line.substr(line.rfind('\r') + 1);
    EXPECT_EQ(text.size(), 19u) << text;
  }
}

TEST(ProgressBarTest, EmptyMaximumFinishesAtFullPercent) {
  std::string out;
  // With nothing to do, the start value 0 already equals the maximum. The percentage must not
  // divide by zero, and only the finish turns it into 100%.
  TextProgressBar bar(options(BarKind::Percentage, 0, out, false, 40));
  bar.finish();
  const auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 4), "  0%");
  EXPECT_EQ(lines[1].substr(0, 4), "100%");
}

// A bar ended before its work was done says how far it got, never 100%.
TEST(ProgressBarTest, FinishShortOfTheMaximumStaysShort) {
  for (bool terminal : {false, true}) {
    std::string out;
    TextProgressBar bar(options(BarKind::Percentage, 200, out, terminal, 40));
    // 199 of 200 is 99.5%, a value that rounding to the nearest percent would turn into a false
    // 100%.
    bar.update(199);
    bar.finish();
    EXPECT_EQ(bar.value(), 199);
    const auto lines = split_lines(out);
    const std::string last = lines.back().substr(lines.back().rfind('\r') + 1);
    EXPECT_EQ(last.substr(0, 4), " 99%") << out;
    EXPECT_EQ(out.find("100%"), std::string::npos) << out;
  }
}

TEST(ProgressBarTest, LabelLeadsEveryLineAndTheBarMakesRoom) {
  std::string out;
  FakeClock clock;
  auto o = options(BarKind::FileTransfer, 100, out, false, 60, &clock);
  o.label = "sample.bam";
  TextProgressBar bar(std::move(o));
  // The clock never moves, yet 50% gets its line: off a terminal, progress decides and not time.
  // Reaching 100 and then finishing must give one full line, not two, hence three in all.
  bar.update(50);
  bar.update(100);
  bar.finish();
  const auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0].substr(0, 16), "sample.bam   0% ");
  EXPECT_EQ(lines[1].substr(0, 16), "sample.bam  50% ");
  EXPECT_EQ(lines[2].substr(0, 16), "sample.bam 100% ");
  for (const auto& line : lines) EXPECT_EQ(line.size(), 59u) << line;
}

TEST(ProgressBarTest, LongLabelIsShortenedToTheWidth) {
  // The label has 207 characters, more than any of these widths. The cut must keep the ending, so
  // that the file's extension stays readable, and must leave the percentage and bar intact.
  for (int columns : {40, 60, 120}) {
    std::string out;
    auto o = options(BarKind::Percentage, 10, out, true, columns);
    o.label = std::string(200, 'a') + ".tar.gz";
    TextProgressBar bar(std::move(o));
    const std::string line = bar.render();
    EXPECT_EQ(static_cast<int>(line.size()), columns - 1) << line;
    EXPECT_NE(line.find("...a"), std::string::npos) << line;
    EXPECT_NE(line.find(".tar.gz   0% ["), std::string::npos) << line;
  }
  // Too narrow for any useful part of the label: the bar alone, as before.
  std::string out;
  auto o = options(BarKind::Percentage, 10, out, true, 20);
  o.label = "group 1/2 (3 files)";
  TextProgressBar bar(std::move(o));
  EXPECT_EQ(bar.render().substr(0, 6), "  0% [");
}

TEST(ProgressBarTest, FitLabel) {
  struct Case {
    std::string label;
    int room;
    std::string want;
  };
  // The dots take 3 of the room and the end gets the odd character: room 12 leaves 9, split 4 and
  // 5; room 8 leaves 5, split 2 and 3. In the broken UTF-8 case \xff is one "?" and the two bytes
  // \xc2\x9b, a single control character, are another.
  const Case cases[] = {
      {"file.bam", 8, "file.bam"},
      {"file.bam", 100, "file.bam"},
      {"abcdefghijklmnopqrstuvwxyz", 12, "abcd...vwxyz"},
      {"abcdefghijklmnopqrstuvwxyz", 7, ""},  // too little room to say anything
      {"", 20, ""},
      {"a\x1b[31mred\x1b[0m\n", 40, "a?[31mred?[0m?"},  // no escape reaches the terminal
      {"caf\xc3\xa9 \xff\xc2\x9b.bam", 40, "caf\xc3\xa9 ??.bam"},  // broken UTF-8, C1 CSI
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 8,
       "\xc3\xa9\xc3\xa9...\xc3\xa9\xc3\xa9\xc3\xa9"},  // cut between characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(fit_label(c.label, c.room), c.want) << c.label;
}

TEST(ProgressBarTest, PathLabelIsTheLastComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data/run 1/sample.bam", "sample.bam"}, {"sample.bam", "sample.bam"},
      {"dir/sub/", "sub"}, {"/", "/"}, {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(path_label(path), want) << path;
}

using CaptureHandler = RecordingHandler;

// Records what reaches the root logger during its lifetime. The root logger is shared by the whole
// process, so the destructor takes the handler off and puts the old level back; otherwise later
// tests would inherit both.
class RootCapture {
 public:
  RootCapture() : old_level_(root_logger().level()) {
    root_logger().add_handler(handler);
    root_logger().set_level(Level::DEBUG);
  }
  ~RootCapture() {
    root_logger().remove_handler(handler.get());
    root_logger().set_level(old_level_);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : handler->records) out.push_back(r.message);
    return out;
  }
  std::shared_ptr<CaptureHandler> handler = std::make_shared<CaptureHandler>();

 private:
  Level old_level_;
};

TEST(BannerTest, CentredInFiftyDashes) {
  struct Case {
    std::string identifier;
    std::string opening;
  };
  // Between the end letters lie 50 columns. "abc" with its two spaces takes 5, leaving 45 dashes:
  // 22 left and 23 right, the odd one going right. At 47 characters one dash remains, at 48 none,
  // and a longer identifier widens the line instead of being cut.
  const Case cases[] = {
      {"abc", "v" + std::string(22, '-') + " abc " + std::string(23, '-') + "v"},
      {std::string(47, 'x'), "v " + std::string(47, 'x') + " -v"},
      {std::string(48, 'x'), "v " + std::string(48, 'x') + " v"},
      {std::string(60, 'x'), "v " + std::string(60, 'x') + " v"},
  };
  for (const auto& c : cases) {
    RootCapture capture;
    print_opening_header(c.identifier);
    print_closing_header(c.identifier);
    std::string closing = c.opening;
    closing.front() = closing.back() = '^';
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"", c.opening, closing}));
    for (const auto& r : capture.handler->records) EXPECT_EQ(r.level, Level::DEBUG);
  }
  EXPECT_EQ(cases[0].opening.size(), 52u);
}

TEST(BannerTest, SilentWithoutDebug) {
  RootCapture capture;
  // Lowered after the capture set DEBUG; its destructor still restores the level from before the
  // test.
  root_logger().set_level(Level::INFO);
  print_opening_header("abc");
  EXPECT_TRUE(capture.messages().empty());
}

TEST(ProgressBarTest, FileTransferFactoryLogsFirstAndWritesLinesToPipedStdout) {
  RootCapture capture;
  // Captured output is not a terminal, so the factory's bar must choose whole lines: the start,
  // 50% and the finish.
  testing::internal::CaptureStdout();
  {
    auto bar = get_file_transfer_pbar("https://host/data/u1", 4, "Uploading");
    bar->update(2);
    bar->update(4);
    bar->finish();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Uploading https://host/data/u1:"}));
  EXPECT_EQ(out.find('\r'), std::string::npos);
  const auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[2].substr(0, 4), "100%");
}

}  // namespace
}  // namespace nuv::log
