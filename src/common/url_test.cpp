#include "common/url.h"

#include <gtest/gtest.h>

namespace {

TEST(BuildUrl, JoinsParameters) {
  EXPECT_EQ(nuv::build_url("data"), "data");
  EXPECT_EQ(nuv::build_url("data", {"tarfile"}), "data?tarfile");
  EXPECT_EQ(nuv::build_url("data", {"a=1", "b"}), "data?a=1&b");
}

}  // namespace
