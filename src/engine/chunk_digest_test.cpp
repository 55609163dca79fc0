#include "engine/chunk_digest.h"

#include <gtest/gtest.h>

namespace nuv::engine {
namespace {

// The text is the canonical big-endian form, so state files read the same on any machine; fed
// in pieces or whole, and again after a digest, the result is the same.
TEST(ChunkDigest, CanonicalTextStreamedOrWhole) {
  struct Case {
    DigestKind kind;
    const char* abc;
  } cases[] = {{DigestKind::XXH3, "06b05ab6733a618578af5f94892f3950"},
               {DigestKind::MD5, "900150983cd24fb0d6963f7d28e17f72"}};
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_digest("abc", c.kind), c.abc);
    ChunkHash h(c.kind);
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.hex_digest(), c.abc);
    h.update("abc");
    EXPECT_EQ(h.hex_digest(), c.abc);
  }
  EXPECT_NE(chunk_digest("abd"), chunk_digest("abc"));
}

}  // namespace
}  // namespace nuv::engine
