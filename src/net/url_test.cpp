#include "net/url.h"

#include <gtest/gtest.h>

#include <utility>

namespace nuv::net {
namespace {

TEST(BuildUrl, JoinsParameters) {
  EXPECT_EQ(build_url("data"), "data");
  EXPECT_EQ(build_url("data", {"tarfile"}), "data?tarfile");
  EXPECT_EQ(build_url("data", {"a=1", "b"}), "data?a=1&b");
}

TEST(WithScheme, HttpsUnlessAnAddressNamesItsOwn) {
  const std::pair<const char*, const char*> cases[] = {
      {"host:8443", "https://host:8443"},
      {"host/api/", "https://host/api/"},
      {"http://host", "http://host"},
      {"https://host", "https://host"},
      {"HTTP://host", "HTTP://host"},  // a scheme in any case
      {"Https://host", "Https://host"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(with_scheme(given), want) << given;
}

TEST(PlainHttp, OnlyTheHttpSchemeInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true}, {"HTTP://h/api", true}, {"https://h", false},
      {"h/http://x", false},            {"http:/h", false},     {"", false},
  };
  for (const auto& [url, plain] : cases) EXPECT_EQ(is_plain_http(url), plain) << url;
}

// A trailing slash on the base decides the result: "data/abc" replaces "/api" but goes below
// "/api/". For "./c/../d?x=1" on "/a/b/", the merged path "/a/b/./c/../d" shrinks to "/a/b/d" and
// the query is carried over untouched.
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
  // No slash is made up for a URL that ends with its host; url_join relies on seeing this empty
  // path.
  EXPECT_EQ(url_path("https://h.org"), "");
  EXPECT_EQ(url_origin("https://h.org:8443/data/x"), "https://h.org:8443");
}

TEST(UrlQuote, EncodesAllButUnreservedAndSafe) {
  // "é" is two bytes in UTF-8, so it becomes two escapes, while "~" stays as it is.
  EXPECT_EQ(url_quote("a b/c&d=é~"), "a%20b%2Fc%26d%3D%C3%A9~");
  // The slash stays only because the caller lists it in safe.
  EXPECT_EQ(url_quote("a b/c", "/"), "a%20b/c");
}

TEST(UrlSegment, StaysOneSegmentOfItsPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"0a1b2c3d-0000-4000-8000-000000000001", "0a1b2c3d-0000-4000-8000-000000000001"},
      {"../x", "..%2Fx"}, {"x#y", "x%23y"}, {"a/b", "a%2Fb"}, {"x?q=1", "x%3Fq%3D1"},
      {"..", "%2E%2E"}, {".", "%2E"}, {"...", "..."}};
  for (const auto& [id, segment] : cases) {
    EXPECT_EQ(url_segment(id), segment) << id;
    EXPECT_EQ(url_path(url_join("https://h.org/data/", url_segment(id))), std::string("/data/") + segment) << id;
  }
}

}  // namespace
}  // namespace nuv::net
