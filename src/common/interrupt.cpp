#include "common/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>

namespace nuv {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};  // the first signal that arrived
int g_pipe[2] = {-1, -1};

void on_sigint(int sig) {
  int none = 0;
  // Succeeds only while g_signal is 0, so a SIGINT after a SIGTERM changes nothing and the exit
  // status stays 143.
  g_signal.compare_exchange_strong(none, sig);
  g_interrupted.store(true);
  if (g_pipe[1] >= 0) {
    // write() may change errno, which the interrupted code may be about to read.
    int saved = errno;
    ssize_t ignored = write(g_pipe[1], "x", 1);
    (void)ignored;
    errno = saved;
  }
}

void ensure_pipe() {
  if (g_pipe[0] >= 0) return;
  // On failure both ends stay -1: the handler then skips its write, and the next call tries again.
  if (pipe(g_pipe) != 0) return;
  for (int fd : g_pipe) {
    // Non-blocking, so that a full pipe cannot stall the handler and draining stops once the pipe
    // is empty.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Waits until fd is readable or Ctrl-C arrives; returns false on Ctrl-C.
bool wait_readable(int fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt_fd(), POLLIN, 0}};
  for (;;) {
    check_interrupt();
    int n = poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // The pipe's byte also makes poll() return above zero, so the flag is checked before that
    // counts as input on fd.
    check_interrupt();
    // False means that the time ran out or poll() failed; an interrupt has already thrown.
    return n > 0;
  }
}

}  // namespace

void install_interrupt_handler() {
  ensure_pipe();
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int interrupt_exit_status() { return 128 + (g_signal.load() == SIGTERM ? SIGTERM : SIGINT); }

bool interrupt_requested() { return g_interrupted.load(); }

void check_interrupt() {
  if (g_interrupted.load()) throw Interrupted{};
}

int interrupt_fd() {
  ensure_pipe();
  return g_pipe[0];
}

void sleep_interruptible(double seconds) {
  using clock = std::chrono::steady_clock;
  // Written as a negation so that NaN also counts as no wait.
  if (!(seconds > 0)) {
    check_interrupt();
    return;
  }
  auto end = clock::now() + std::chrono::duration<double>(seconds);
  pollfd fds[1] = {{interrupt_fd(), POLLIN, 0}};
  for (;;) {
    check_interrupt();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    if (left <= 0) return;
    // Slices of at most one second keep the value within int and recheck the flag even when there
    // is no pipe to wake poll().
    int n = poll(fds, 1, static_cast<int>(left > 1000 ? 1000 : left));
    if (n < 0 && errno != EINTR) return;
  }
}

std::optional<std::string> read_line_interruptible(const std::string& prompt) {
  std::cout << prompt << std::flush;
  std::string line;
  char c;
  for (;;) {
    while (!wait_readable(STDIN_FILENO, 1000)) {
    }
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;  // closed, or not readable at all: no answer
    }
    if (n == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::string ask(const std::string& prompt, const std::string& unanswered) {
  // A terminal, a pipe and a file answer alike; only an input that has ended has no answer.
  std::optional<std::string> line = read_line_interruptible(prompt);
  if (!line) {
    std::cout << std::endl;  // the error starts a line of its own
    throw ClientError(unanswered);
  }
  return *line;
}

void keep_standard_streams_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

void clear_interrupt_for_tests() {
  g_interrupted.store(false);
  g_signal.store(0);
  char buf[64];
  if (g_pipe[0] >= 0)
    while (read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace nuv
