#include "common/url.h"

#include <gtest/gtest.h>

namespace {

TEST(BuildUrl, JoinsParameters) {
  EXPECT_EQ(nuv::build_url("data"), "data");
  EXPECT_EQ(nuv::build_url("data", {"tarfile"}), "data?tarfile");
  EXPECT_EQ(nuv::build_url("data", {"a=1", "b"}), "data?a=1&b");
}

TEST(WithScheme, HttpsUnlessAnAddressNamesItsOwn) {
  const std::pair<const char*, const char*> cases[] = {
      {"host:8443", "https://host:8443"},
      {"host/api/", "https://host/api/"},
      {"http://host", "http://host"},
      {"https://host", "https://host"},
      {"HTTP://host", "https://HTTP://host"},  // schemes are matched as written
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(nuv::with_scheme(given), want) << given;
}

}  // namespace
