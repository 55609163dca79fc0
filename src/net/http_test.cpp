#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "common/errors.h"

namespace nuv::net {
namespace {

TEST(Response, HeaderLookupIgnoresCaseAndDescribesStatus) {
  Response r;
  r.status = 404;
  r.reason = "Not Found";
  r.headers = {{"Content-Length", "12"}, {"content-md5", "abc"}};
  EXPECT_EQ(r.header("content-length"), "12");
  EXPECT_EQ(r.header("CONTENT-MD5"), "abc");
  EXPECT_FALSE(r.header("Content-Disposition").has_value());
  EXPECT_EQ(r.status_description(), "404 Not Found");
  // Without a reason phrase in the response, the description falls back to the standard one for
  // the number.
  r.reason.clear();
  r.status = 503;
  EXPECT_EQ(r.status_description(), "503 Service Unavailable");
}

// Relies on nothing listening on loopback port 1. The two extra attempts are refused as well, and
// the failure must still surface as a ConnectError.
TEST(Perform, RefusedConnectionIsAConnectError) {
  Request req;
  req.url = "http://127.0.0.1:1/";
  req.connect_retries = 2;
  EXPECT_THROW(perform(req), ConnectError);
}

// Text that is not a whole number of at least 1 falls back to 60, so "2s" is refused outright
// rather than read as 2. "120" shows that the knob can also lengthen the limit.
TEST(StallLimit, SixtySecondsUnlessTheKnobSaysOtherwise) {
  const std::pair<const char*, long> cases[] = {
      {nullptr, 60}, {"", 60}, {"2", 2}, {"0", 60}, {"-3", 60}, {"2s", 60}, {"120", 120},
  };
  for (const auto& [knob, want] : cases) EXPECT_EQ(stall_limit_from(knob), want) << (knob ? knob : "<unset>");
}

// A listening socket on a free loopback port; `url` becomes http://127.0.0.1:PORT + `path`.
UniqueFd listen_on_loopback(int backlog, const std::string& path, std::string& url) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays zero, which asks the kernel to pick a free one; getsockname then writes the
  // chosen port back into addr for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw LocalIoError("no loopback listener");
  url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path;
  return fd;
}

// A port on which the kernel accepts connections that nobody ever answers or reads.
class SilentServer {
 public:
  // Connections that are never accepted stay in the backlog, so its 4 places must hold those of
  // both the GET and the POST.
  SilentServer() : fd_(listen_on_loopback(4, "/", url_)) {}
  const std::string& url() const { return url_; }

 private:
  std::string url_;  // before fd_: the listener's set-up fills it in
  UniqueFd fd_;
};

TEST(Stall, SilentServerFailsTheRequestInsteadOfWaitingForEver) {
  SilentServer server;
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    Request req;
    req.method = method;
    req.url = server.url();
    req.body = std::string_view(method) == "POST" ? "{\"ids\": []}" : "";
    // Shortens the process-wide limit, so that each method takes about a second to fail.
    req.read_timeout_seconds = 1;
    req.connect_retries = 3;  // a stall is not a failed connection: no quiet second attempt
    // Runs on another thread so that the wait for it can be bounded; get() below rethrows what
    // perform threw.
    auto call = std::async(std::launch::async, [&] { return perform(req); });
    // A guard against hanging the test run, not a measure of speed.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "still waiting";
    try {
      call.get();
      ADD_FAILURE() << "a silent server gave an answer";
    } catch (const ConnectError& e) {
      // The stall came before any status line, hence a ConnectError; the text must name the
      // request's own limit of 1 second, not the process-wide one.
      EXPECT_NE(std::string(e.what()).find("no byte came from or went to the server for 1 seconds"),
                std::string::npos)
          << e.what();
    }
  }
}

// Answers every request with `answer` ("ok" by default) on a kept-alive connection, and counts
// the connections.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
      : answer_(std::move(answer)), listener_(listen_on_loopback(8, "/x", url_)) {
    // Started in the body, not in the initialiser list, so that every member the loop uses exists
    // before the thread runs.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: stopping_ is set before the shutdown wakes accept, and the acceptor is
  // joined before the lists are walked, so no connection can be added behind the loop. Shutting
  // each socket down ends the blocked read in its serve thread. Joining under the lock cannot
  // deadlock, since serve never takes it.
  ~KeepAliveServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : connections_) t.join();
  }
  const std::string& url() const { return url_; }
  int connections() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept(listener_.get(), nullptr, nullptr);
      if (fd < 0 || stopping_) {
        // A connection that arrives during the stop has no serve thread to own it, so it is closed
        // here.
        if (fd >= 0) ::close(fd);
        return;
      }
      // Counted before the serve thread starts, so a client that has its answer is already in the
      // count.
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) const {
    UniqueFd owned(fd);
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      // A request without a body ends at its blank line. An incomplete head waits in pending for
      // the next read, and several heads from one read are answered one by one.
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, end + 4);
        // A client that has read enough hangs up; the write then just fails.
        if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer_.size())) return;
      }
    }
  }

  const std::string answer_;
  std::string url_;  // before listener_: the listener's set-up fills it in
  UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

TEST(ConnectionReuse, RequestsOfOneProcessShareAConnectionAndAForkedChildOpensItsOwn) {
  KeepAliveServer server;
  Request req;
  req.url = server.url();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(perform(req).body, "ok");
  EXPECT_EQ(server.connections(), 1);

  // The child must not write into the parent's connection: it opens one of its own, and the
  // parent's stays usable afterwards.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Starts as a failure, so an exception swallowed below still shows in the exit code. The child
    // leaves through _exit, because the server's destructor would join threads that a fork does
    // not copy.
    int status = 1;
    try {
      status = perform(req).body == "ok" && perform(req).body == "ok" ? 0 : 1;
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One more than before the fork: the child's two requests shared a single new connection.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(perform(req).body, "ok");
  // Still 2, so the parent's last request went over its old connection.
  EXPECT_EQ(server.connections(), 2);
}

TEST(ConnectionReuse, ThreadsShareTheRunsConnectionsSafely) {
  KeepAliveServer server;
  Request req;
  req.url = server.url();
  std::vector<std::future<std::string>> calls;
  for (int t = 0; t < 4; ++t)
    calls.push_back(std::async(std::launch::async, [&] {
      std::string bodies;
      for (int i = 0; i < 10; ++i) bodies += perform(req).body;
      return bodies;
    }));
  for (auto& call : calls) EXPECT_EQ(call.get(), "okokokokokokokokokok");
  // At most one connection per thread at a time, kept for later calls.
  EXPECT_LE(server.connections(), 4);
}

// The length must match the body exactly, since on a kept-alive connection it alone tells the
// client where the answer ends.
std::string http_answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The announced length is room only: within the bound and the cap, and never a reason to take
// more or less than the bound allows.
TEST(BoundedBody, RoomForTheAnnouncedLengthStaysWithinTheBound) {
  const size_t cap = BoundedBody::EXPECT_MAX_BYTES;
  struct Case {
    size_t limit;
    const char* length;
    size_t least, most;
  } cases[] = {
      {1 << 20, "100000", 100000, 1 << 20},
      {1 << 20, " 4096 ", 4096, 1 << 20},
      {50000, "100000", 50000, 99999},
      {std::string::npos, "99999999999999", cap, cap + 64},
      {1 << 20, "-5", 0, 64},
      {1 << 20, "ten", 0, 64},
      {1 << 20, "", 0, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.length) + " within " + std::to_string(c.limit));
    BoundedBody body(c.limit);
    body.expect(c.length);
    EXPECT_GE(body.capacity(), c.least);
    EXPECT_LE(body.capacity(), c.most);
  }
  BoundedBody body(5);
  body.expect("1000");
  EXPECT_FALSE(body.append("abcdef"));
  EXPECT_EQ(body.text(), "abcde");
}

TEST(BoundedBody, KeepsWhatFitsAndTellsWhenMoreCame) {
  struct Case {
    size_t limit;
    std::vector<std::string> pieces;
    std::string kept;
    bool overflowed;
  } cases[] = {
      {5, {}, "", false},
      {5, {"abc", "de"}, "abcde", false},
      {5, {"abc", "def"}, "abcde", true},
      {5, {"abcdef"}, "abcde", true},
      {5, {"abcde", "", "f", "g"}, "abcde", true},
      {0, {"a"}, "", true},
  };
  for (const auto& c : cases) {
    BoundedBody body(c.limit);
    bool refused = false;
    // append stands first in the condition so that it runs for each piece; with refused in front,
    // the short-circuit would skip the pieces after the first refusal.
    for (const auto& piece : c.pieces) refused = !body.append(piece) || refused;
    EXPECT_EQ(body.text(), c.kept) << c.limit << " " << testing::PrintToString(c.pieces);
    EXPECT_EQ(body.overflowed(), c.overflowed) << testing::PrintToString(c.pieces);
    EXPECT_EQ(refused, c.overflowed) << testing::PrintToString(c.pieces);
    // Once past the bound, nothing more is taken, not even nothing.
    if (c.overflowed) {
      EXPECT_FALSE(body.append("")) << testing::PrintToString(c.pieces);
    }
  }
}

// The bound is inclusive: 5000 bytes pass a limit of 5000 and are refused at 4999.
TEST(Perform, AnswerPastItsBoundIsRefused) {
  KeepAliveServer server(http_answer("200 OK", std::string(5000, 'x')));
  Request req;
  req.url = server.url();
  req.max_answer_bytes = 5000;
  EXPECT_EQ(perform(req).body.size(), 5000u);
  req.max_answer_bytes = 4999;
  try {
    perform(req);
    ADD_FAILURE() << "an answer past its bound was taken";
  } catch (const AnswerTooLarge& e) {
    EXPECT_NE(std::string(e.what()).find(server.url() + " was refused: it is longer than 4999 bytes"),
              std::string::npos)
        << e.what();
  }
}

TEST(Perform, ErrorBodyIsKeptUpToItsBound) {
  // The start and the end of the body tell whether the right part was kept.
  const std::string body = "start" + std::string(ERROR_BODY_LIMIT, 'x') + "end";
  KeepAliveServer server(http_answer("500 Internal Server Error", body));
  Request req;
  req.url = server.url();
  const Response r = perform(req);
  EXPECT_EQ(r.status, 500);
  // The 65536 bytes kept are "start" and 65531 times "x"; "end" is cut off, and the long body
  // raises no error.
  EXPECT_EQ(r.body, body.substr(0, ERROR_BODY_LIMIT));
}

}  // namespace
}  // namespace nuv::net
