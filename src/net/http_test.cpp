#include "net/http.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nuv::net
