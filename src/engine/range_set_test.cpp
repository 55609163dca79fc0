/*
 * Checks the set's order, its cutting, and that members are matched by their exact bounds. Most
 * comparisons go through a list of begin and end pairs, so digests are checked separately where
 * they matter.
 */
#include "engine/range_set.h"

#include <gtest/gtest.h>

namespace nuv::engine {
namespace {

std::vector<std::pair<std::int64_t, std::int64_t>> bounds(const RangeSet& s) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& m : s) out.emplace_back(m.begin, m.end);
  return out;
}

TEST(RangeSet, OrdersByBeginThenEnd) {
  RangeSet s({{10, 20}, {0, 5}, {10, 15}});
  EXPECT_EQ(bounds(s), (decltype(bounds(s)){{0, 5}, {10, 15}, {10, 20}}));
  // 5 + 5 + 10: the shared bytes 10 to 15 count once for each member.
  EXPECT_EQ(s.total_length(), 20);
}

TEST(RangeSet, CutKeepsPiecesOutsideWithTheirData) {
  struct Case {
    std::int64_t begin, end;
    std::vector<std::pair<std::int64_t, std::int64_t>> want;
  } cases[] = {
      {3, 7, {{0, 3}, {7, 10}, {20, 30}}},   // middle of one member
      {0, 10, {{20, 30}}},                   // exactly one member
      {5, 25, {{0, 5}, {25, 30}}},           // across two members and the gap
      {10, 20, {{0, 10}, {20, 30}}},         // only the gap
      {-5, 100, {}},                         // everything
      {8, 8, {{0, 10}, {20, 30}}},           // empty cut
  };
  for (const auto& c : cases) {
    // Built anew for each row, since the cut changes it.
    RangeSet s({{0, 10, "a"}, {20, 30, "b"}});
    s.cut(c.begin, c.end);
    EXPECT_EQ(bounds(s), c.want) << c.begin << "-" << c.end;
    // Pieces of the first member begin below 10 and those of the second at 20 or later, so the
    // begin tells which digest to expect.
    for (const auto& m : s) EXPECT_EQ(*m.digest, m.begin < 10 ? "a" : "b");
  }
}

TEST(RangeSet, RemoveOnlyExactMembers) {
  RangeSet s({{0, 10}, {10, 20}});
  // [0, 5) lies inside a member but is none itself, so nothing is removed.
  EXPECT_FALSE(s.remove({0, 5}));
  EXPECT_TRUE(s.remove({0, 10}));
  EXPECT_EQ(bounds(s), (decltype(bounds(s)){{10, 20}}));
}

TEST(RangeSet, AddReplacesSameBounds) {
  RangeSet s;
  s.add({0, 10, "old"});
  s.add({0, 10, "new"});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.begin()->digest, "new");
}

}  // namespace
}  // namespace nuv::engine
