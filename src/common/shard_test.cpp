#include "common/shard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Shard, ParsesKOfN) {
  EXPECT_EQ(nuv::parse_shard("2/5")->index, 2);
  EXPECT_EQ(nuv::parse_shard("2/5")->count, 5);
  EXPECT_EQ(nuv::parse_shard("1/1")->count, 1);
  for (const char* bad : {"0/3", "4/3", "3", "/3", "1/", "a/3", "1/3x", "-1/3", "1/0", ""})
    EXPECT_FALSE(nuv::parse_shard(bad)) << bad;
}

TEST(Shard, EveryIdInExactlyOnePartWhateverTheMachine) {
  constexpr int N = 4;
  int sizes[N] = {};
  for (int i = 0; i < 400; ++i) {
    const std::string id = "0a1b2c3d-0000-4000-8000-" + std::to_string(100000000000 + i);
    int owners = 0;
    for (int k = 1; k <= N; ++k)
      if (nuv::in_shard(id, {k, N})) {
        ++owners;
        ++sizes[k - 1];
      }
    EXPECT_EQ(owners, 1) << id;
  }
  // A hash that spreads the ids: no part is empty or holds most of them.
  for (int size : sizes) {
    EXPECT_GT(size, 50);
    EXPECT_LT(size, 150);
  }
  // Stable across runs, machines and releases: the hash is pinned (FNV-1a of "abc").
  EXPECT_TRUE(nuv::in_shard("abc", {2, 2}));
  EXPECT_TRUE(nuv::in_shard("abc", {1, 3}));
}

}  // namespace
