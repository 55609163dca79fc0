/*
 * Checks the mapping from HTTP status to failure kind and the text of each kind. The status table
 * covers both special cases and several that fall through to rejected, and the names are gathered
 * in a set to expose duplicates.
 */
#include "common/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nuv {
namespace {

TEST(KindOfStatus, OnlyA403IsARefusal) {
  const struct {
    long status;
    FailureKind kind;
  } cases[] = {
      {403, FailureKind::refused},   {404, FailureKind::not_found}, {400, FailureKind::rejected},
      {401, FailureKind::rejected},  {409, FailureKind::rejected},  {500, FailureKind::rejected},
      {503, FailureKind::rejected},  {201, FailureKind::rejected},  // an answer that is not the one asked for
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of_status(c.status), c.kind) << c.status;
}

TEST(FailureKindText, EveryKindHasItsOwnName) {
  // Listed by hand: a new kind is checked here only once it is added.
  const FailureKind kinds[] = {FailureKind::refused,    FailureKind::not_found, FailureKind::rejected,
                               FailureKind::checksum,   FailureKind::incomplete, FailureKind::transport,
                               FailureKind::local_io,   FailureKind::interrupted};
  std::set<std::string> names;
  for (FailureKind kind : kinds) {
    const std::string name = to_string(kind);
    // This is the fallback text of to_string(), so getting it means the kind has no case there.
    EXPECT_NE(name, "unknown");
    EXPECT_TRUE(names.insert(name).second) << name << " names two kinds";
  }
  EXPECT_TRUE(is_service_answer(FailureKind::rejected));
  EXPECT_FALSE(is_service_answer(FailureKind::transport));
}

}  // namespace
}  // namespace nuv
