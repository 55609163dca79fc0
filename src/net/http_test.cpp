#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>

#include "common/unique_fd.h"

namespace nuv::net {
namespace {

TEST(UrlJoin, ResolvesReferencesAgainstBase) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://h.org", "data/abc", "https://h.org/data/abc"},
      {"https://h.org/", "data/abc", "https://h.org/data/abc"},
      {"https://h.org/api", "data/abc", "https://h.org/data/abc"},
      {"https://h.org/api/", "data/abc", "https://h.org/api/data/abc"},
      {"https://h.org/api/", "/v0/files", "https://h.org/v0/files"},
      {"https://h.org:8443/a/b", "../c", "https://h.org:8443/c"},
      {"https://h.org/a/b/", "./c/../d?x=1", "https://h.org/a/b/d?x=1"},
      {"https://h.org/a/b", "data?tarfile", "https://h.org/a/data?tarfile"},
      {"https://h.org/a/b", "?q", "https://h.org/a/b?q"},
      {"https://h.org/a", "http://other/x", "http://other/x"},
      {"https://h.org/a", "//other/x", "https://other/x"},
      {"http://127.0.0.1:5000", "legacy/data?compress", "http://127.0.0.1:5000/legacy/data?compress"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_join(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

TEST(UrlParts, NetlocPathOrigin) {
  EXPECT_EQ(url_netloc("https://h.org:8443/data/x?y#z"), "h.org:8443");
  EXPECT_EQ(url_netloc("http://h.org"), "h.org");
  EXPECT_EQ(url_path("https://h.org:8443/data/x?y#z"), "/data/x");
  EXPECT_EQ(url_path("https://h.org"), "");
  EXPECT_EQ(url_origin("https://h.org:8443/data/x"), "https://h.org:8443");
}

TEST(UrlQuote, EncodesAllButUnreservedAndSafe) {
  EXPECT_EQ(url_quote("a b/c&d=é~"), "a%20b%2Fc%26d%3D%C3%A9~");
  EXPECT_EQ(url_quote("a b/c", "/"), "a%20b/c");
}

TEST(Response, HeaderLookupIgnoresCaseAndDescribesStatus) {
  Response r;
  r.status = 404;
  r.reason = "Not Found";
  r.headers = {{"Content-Length", "12"}, {"content-md5", "abc"}};
  EXPECT_EQ(r.header("content-length"), "12");
  EXPECT_EQ(r.header("CONTENT-MD5"), "abc");
  EXPECT_FALSE(r.header("Content-Disposition").has_value());
  EXPECT_EQ(r.status_description(), "404 Not Found");
  r.reason.clear();
  r.status = 503;
  EXPECT_EQ(r.status_description(), "503 Service Unavailable");
}

TEST(Perform, RefusedConnectionIsAConnectError) {
  Request req;
  req.url = "http://127.0.0.1:1/";
  req.connect_retries = 2;
  EXPECT_THROW(perform(req), ConnectError);
}

TEST(StallLimit, SixtySecondsUnlessTheKnobSaysOtherwise) {
  const std::pair<const char*, long> cases[] = {
      {nullptr, 60}, {"", 60}, {"2", 2}, {"0", 60}, {"-3", 60}, {"2s", 60}, {"120", 120},
  };
  for (const auto& [knob, want] : cases) EXPECT_EQ(stall_limit_from(knob), want) << (knob ? knob : "<unset>");
}

// A port on which the kernel accepts connections that nobody ever answers or reads.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 4) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback listener");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  }
  const std::string& url() const { return url_; }

 private:
  UniqueFd fd_;
  std::string url_;
};

TEST(Stall, SilentServerFailsTheRequestInsteadOfWaitingForEver) {
  SilentServer server;
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    Request req;
    req.method = method;
    req.url = server.url();
    req.body = std::string_view(method) == "POST" ? "{\"ids\": []}" : "";
    req.read_timeout_seconds = 1;
    req.connect_retries = 3;  // a stall is not a failed connection: no quiet second attempt
    auto call = std::async(std::launch::async, [&] { return perform(req); });
    // A guard against hanging the test run, not a measure of speed.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "still waiting";
    try {
      call.get();
      ADD_FAILURE() << "a silent server gave an answer";
    } catch (const ConnectError& e) {
      EXPECT_NE(std::string(e.what()).find("no byte came from or went to the server for 1 seconds"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace nuv::net
