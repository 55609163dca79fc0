/*
 * Checks how URLs are joined and how schemes are recognised, with tables whose rows print their
 * input on failure.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace {

TEST(BuildUrl, JoinsParameters) {
  EXPECT_EQ(nuv::build_url("data"), "data");
  EXPECT_EQ(nuv::build_url("data", {"tarfile"}), "data?tarfile");
  EXPECT_EQ(nuv::build_url("data", {"a=1", "b"}), "data?a=1&b");
}

TEST(WithScheme, HttpsUnlessAnAddressNamesItsOwn) {
  // An address that already names a scheme must come back unchanged, capitals included; the others
  // gain the lowercase prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"host:8443", "https://host:8443"},
      {"host/api/", "https://host/api/"},
      {"http://host", "http://host"},
      {"https://host", "https://host"},
      {"HTTP://host", "HTTP://host"},  // a scheme in any case
      {"Https://host", "Https://host"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(nuv::with_scheme(given), want) << given;
}

TEST(PlainHttp, OnlyTheHttpSchemeInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true}, {"HTTP://h/api", true}, {"https://h", false},
      {"h/http://x", false},            {"http:/h", false},     {"", false},
  };
  for (const auto& [url, plain] : cases) EXPECT_EQ(nuv::is_plain_http(url), plain) << url;
}

}  // namespace
