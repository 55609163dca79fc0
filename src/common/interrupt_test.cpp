#include "common/interrupt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace nuv {
namespace {

// SIGTERM ends a run like Ctrl-C, with its own exit status; the first signal decides it.
TEST(Interrupt, SignalDecidesTheExitStatus) {
  install_interrupt_handler();
  struct Case {
    std::vector<int> signals;
    int status;
  } cases[] = {{{SIGINT}, 130}, {{SIGTERM}, 143}, {{SIGTERM, SIGINT}, 143}};
  for (const auto& c : cases) {
    clear_interrupt_for_tests();
    for (int sig : c.signals) ::raise(sig);
    EXPECT_TRUE(interrupt_requested());
    EXPECT_THROW(check_interrupt(), Interrupted);
    EXPECT_EQ(interrupt_exit_status(), c.status);
  }
  clear_interrupt_for_tests();
  EXPECT_FALSE(interrupt_requested());
}

// Puts `fd` in the place of standard input for one test, and the old one back after it.
class StandardInput {
 public:
  explicit StandardInput(int fd) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~StandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::vector<std::string> answers_until_end(int questions) {
  std::vector<std::string> got;
  for (int i = 0; i < questions; ++i) {
    try {
      got.push_back(ask("? ", "unanswered"));
    } catch (const ClientError& e) {
      got.push_back(std::string("error: ") + e.what());
    }
  }
  return got;
}

// A pipe and a redirected file answer like a terminal: one line per question, kept as
// typed; only the end of the input leaves a question unanswered.
TEST(Ask, PipeAndFileGiveOneLinePerQuestion) {
  const std::string typed = "y\n n\n\nNo";
  const std::vector<std::string> want = {"y", " n", "", "No", "error: unanswered", "error: unanswered"};
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(fds[1]);
    StandardInput in(fds[0]);
    EXPECT_EQ(answers_until_end(6), want);
  }
  {
    char path[] = "/tmp/nuv-answers-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::lseek(fd, 0, SEEK_SET);
    ::unlink(path);
    StandardInput in(fd);
    EXPECT_EQ(answers_until_end(6), want);
  }
}

TEST(Ask, ClosedOrEmptyInputIsUnanswered) {
  {
    StandardInput in(::open("/dev/null", O_RDONLY));
    EXPECT_THROW(ask("? ", "pass --yes"), ClientError);
  }
  {
    const int saved = ::dup(STDIN_FILENO);
    ::close(STDIN_FILENO);
    EXPECT_THROW(ask("? ", "pass --yes"), ClientError);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  }
}

}  // namespace
}  // namespace nuv
