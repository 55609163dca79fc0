/*
 * Checks the path of a record from the logging macros through level checks and routing to real
 * descriptors, and the text helpers on their own. Most routing checks read the records or tags a
 * test handler collected, while the file and stream tests read back the bytes written. Loggers and
 * the open-line flag outlive a single test, so each test that changes them has to put them back.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <fstream>
#include <mutex>
#include <thread>

#include "log/formatter.h"
#include "log/handlers.h"
#include "log/setup.h"
#include "temp_dir_fixture.h"

namespace nuv::log {
namespace {

using CaptureHandler = RecordingHandler;

// Attaches a handler to a logger and sets the root level for one test; undoes both.
class Attached {
 public:
  // The old level is read in the initializer list, before the body overwrites it; the destructor
  // could not restore it otherwise.
  Attached(Logger& logger, std::shared_ptr<Handler> handler, Level root_level)
      : logger_(logger), handler_(std::move(handler)), old_level_(root_logger().level()) {
    logger_.add_handler(handler_);
    root_logger().set_level(root_level);
  }
  ~Attached() {
    // The logger outlives the test, so a handler left attached would go on collecting records from
    // later tests.
    logger_.remove_handler(handler_.get());
    root_logger().set_level(old_level_);
  }

 private:
  Logger& logger_;
  std::shared_ptr<Handler> handler_;
  Level old_level_;
};

TEST(LoggerTest, LevelsAndRoutingToRootHandlers) {
  auto root_capture = std::make_shared<CaptureHandler>();
  Attached attach(root_logger(), root_capture, Level::INFO);

  Logger& plain = get_logger("log-test-plain");
  Logger& quiet = get_logger("log-test-quiet");
  // With the root at INFO (20), "plain" drops DEBUG (10) by inheritance, while "quiet" drops
  // WARNING (30) by its own ERROR (40). Three of the five calls below get through.
  quiet.set_level(Level::ERROR);
  EXPECT_EQ(&get_logger("log-test-plain"), &plain);

  NUV_DEBUG(plain, "dropped: below the root level");
  NUV_INFO(plain, "kept");
  // Must stay directly below the call it measures: the macro records the line on which it is used.
  const int kept_line = __LINE__ - 1;
  NUV_WARNING(quiet, "dropped: below the logger's own level");
  NUV_ERROR(quiet, "kept too");
  plain.log(Level::ERROR, "with trace", __FILE__, 7, "the trace");

  ASSERT_EQ(root_capture->records.size(), 3u);
  const Record& first = root_capture->records[0];
  EXPECT_EQ(first.message, "kept");
  EXPECT_EQ(first.level, Level::INFO);
  EXPECT_EQ(first.module, "log_test");
  EXPECT_EQ(first.lineno, kept_line);
  EXPECT_EQ(root_capture->records[1].message, "kept too");
  EXPECT_EQ(root_capture->records[2].trace, "the trace");
  // Named loggers last until the program ends, so the level is given back for whoever asks for
  // this name next.
  quiet.set_level(Level::NOTSET);
}

TEST(LoggerTest, OwnHandlerWritesFirstThenRoot) {
  auto order = std::make_shared<std::vector<std::string>>();
  struct Tagging : Handler {
    Tagging(std::string tag, std::shared_ptr<std::vector<std::string>> out)
        : tag(std::move(tag)), out(std::move(out)) {}
    void handle(const Record&) override { out->push_back(tag); }
    std::string tag;
    std::shared_ptr<std::vector<std::string>> out;
  };
  Logger& own = get_logger("log-test-own");
  // The root's handler is attached first, so the expected order cannot come from the order of
  // attaching. The two guards end in reverse, which brings the root level back to its value before
  // the test.
  Attached on_root(root_logger(), std::make_shared<Tagging>("root", order), Level::WARNING);
  Attached on_own(own, std::make_shared<Tagging>("own", order), Level::WARNING);
  NUV_WARNING(own, "x");
  EXPECT_EQ(*order, (std::vector<std::string>{"own", "root"}));
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Threads and forked processes log long records through one appending file handler:
// every line must come out whole.
TEST(FileHandlerTest, ConcurrentWritersNeverMixWithinALine) {
  const TempDir temp;
  const std::string path = temp.file("concurrent.log");
  {
    // The unnamed stream closes at the end of this statement, so the line is in the file before
    // the handler opens it.
    std::ofstream(path) << "existing line\n";
  }
  constexpr int WRITERS = 4, RECORDS = 300;
  // Longer than PIPE_BUF, so only whole-record writes keep lines apart.
  const std::string body(6000, 'x');
  {
    // Opened before the forks, so that children and threads all write through the same open file.
    // The enclosing block ends the handler before the file is read back.
    auto handler = std::make_shared<FileHandler>(path, std::make_unique<Formatter>(LOG_FILE_FORMAT));
    Logger& logger = get_logger("log-test-concurrent");
    Attached attach(logger, handler, Level::INFO);
    auto write_records = [&](int writer) {
      for (int i = 0; i < RECORDS; ++i)
        NUV_INFO(logger, "w" + std::to_string(writer) + " " + body);
    };
    // Children start together when the parent closes the gate's write end.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < WRITERS; ++w) {
      // All forks come before the first thread is started: a child gets only the forking thread,
      // and a mutex held by another one at that moment would stay locked in it for good.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        // Nothing is ever sent through the gate. The read returns 0 once every copy of the write
        // end is closed, which is why each child closes its own first; only an interrupted read is
        // repeated.
        while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        // Children count from 100 and threads from 0, so that the labels of all eight writers
        // differ. The child then leaves by _exit, without running the test's destructors, which
        // belong to the parent.
        write_records(100 + w);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) threads.emplace_back(write_records, w);
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  const auto lines = read_lines(path);
  // One existing line and 4 threads plus 4 children with 300 records each: 1 + 2 * 4 * 300 = 2401.
  ASSERT_EQ(lines.size(), 1u + 2 * WRITERS * RECORDS);
  EXPECT_EQ(lines[0], "existing line");  // appended, not truncated
  std::map<std::string, int> per_writer;
  int mixed = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto label = line.find(": INFO: w");
    // ": INFO: w" has 9 characters with the "w" at offset 8, so the search for the space starts
    // behind the "w" and the key cut out below reads "w0" or "w103". A missing label passes npos
    // on, and the line counts as mixed. The comparison runs to the line's end, so text after the
    // body counts as well.
    const auto space = label == std::string::npos ? label : line.find(' ', label + 9);
    if (space == std::string::npos || line.compare(space + 1, std::string::npos, body) != 0) {
      ++mixed;
      continue;
    }
    ++per_writer[line.substr(label + 8, space - label - 8)];
  }
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(per_writer.size(), 2u * WRITERS);
  for (const auto& [writer, count] : per_writer) EXPECT_EQ(count, RECORDS) << writer;
}

TEST(FileHandlerTest, UnopenablePathNamesPathAndReason) {
  const TempDir temp;
  // Opening creates a missing file but not a missing directory, so this fails whatever the user's
  // rights are.
  const std::string path = temp.file("missing-dir/file.log");
  try {
    FileHandler handler(path, std::make_unique<Formatter>(LOG_FILE_FORMAT));
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
}

TEST(StreamHandlerTest, EndsAnOpenBarLineFirstOnATerminal) {
  for (bool terminal : {true, false}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
      // A pipe is no terminal, so the third argument plays that part.
      StreamHandler handler(fds[1], std::make_unique<Formatter>("%(msg)s"), terminal);
      set_terminal_line_open(true);
      Record record;
      record.message = "a";
      handler.handle(record);
      // The first record has used up the flag, so this one must come without a leading break.
      record.message = "b";
      handler.handle(record);
    }
    ::close(fds[1]);
    std::string out;
    char buf[64];
    // Ends at 0, which needs the write end closed above.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    EXPECT_EQ(out, terminal ? "\na\nb\n" : "a\nb\n");
    // The round without a terminal leaves the flag set, so it is cleared here for later tests.
    set_terminal_line_open(false);
  }
}

TEST(HideSecret, EveryOccurrenceAndNothingElse) {
  const struct {
    const char* secret;
    const char* text;
    const char* shown;
  } cases[] = {
      {"", "no secret given", "no secret given"},
      {"ab", "xabyabab", "x<token>y<token><token>"},
      {"zz", "z z", "z z"},
      // The replacement holds the secret's text: it is not searched again.
      {"t", "tot", "<token>o<token>"},
      {"<token>", "<token><token>", "<token><token>"},
  };
  // The last case replaces the secret by itself and still ends, because the search moves on past
  // each replacement.
  for (const auto& c : cases) EXPECT_EQ(hide_secret(c.text, c.secret), c.shown) << c.secret << " in " << c.text;
}

TEST(SecretHidingHandler, HidesTheSecretInMessageAndTrace) {
  auto recorder = std::make_shared<RecordingHandler>();
  SecretHidingHandler handler("s3cr3t", recorder);
  Record record;
  record.message = "answer: s3cr3t";
  record.trace = "raised with s3cr3t";
  handler.handle(record);
  ASSERT_EQ(recorder->records.size(), 1u);
  EXPECT_EQ(recorder->records[0].message, "answer: <token>");
  EXPECT_EQ(recorder->records[0].trace, "raised with <token>");
}

TEST(StripWhitespace, CollapsesWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Chunk  of\n\t\tsegment   failed \n", "Chunk of segment failed"},
      {"one", "one"},
      {" \t\r\n ", ""},
      {"", ""},
      {"a\n\nb", "a b"},
  };
  // Input of white space alone gives an empty string, not one space, since a space is written only
  // between visible characters.
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_whitespace(in), want) << in;
}

}  // namespace
}  // namespace nuv::log
