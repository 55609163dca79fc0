/*
 * Checks that normalising replaces unusable settings and leaves good ones alone, and that dividing
 * the rate cap neither lifts it nor, where it can be divided, exceeds it.
 */
#include "engine/options.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace nuv::engine {
namespace {

TEST(EngineOptions, NormalisedFillsOnlyWhatIsUnusable) {
  struct Case {
    std::int64_t chunk, save;
    std::string directory;
    std::int64_t want_chunk, want_save;
    std::string want_directory;
  } cases[] = {
      {0, 0, "", HTTP_CHUNK_SIZE, 1, std::filesystem::current_path().string()},
      {-5, -1, "out", HTTP_CHUNK_SIZE, 1, "out"},
      {1, 1, ".", 1, 1, "."},
      {4096, 1 << 20, "/abs/dl", 4096, 1 << 20, "/abs/dl"},
  };
  for (const auto& c : cases) {
    EngineOptions o;
    o.http_chunk_size = c.chunk;
    o.save_interval = c.save;
    o.directory = c.directory;
    o.token = "kept";
    const EngineOptions n = normalised(o);
    EXPECT_EQ(n.http_chunk_size, c.want_chunk) << c.chunk;
    EXPECT_EQ(n.save_interval, c.want_save) << c.save;
    EXPECT_EQ(n.directory, c.want_directory) << c.directory;
    EXPECT_EQ(n.token, "kept");
    // The filled-in folder is no longer empty, so it must survive a second call as it is.
    EXPECT_EQ(normalised(n).directory, n.directory);  // a second pass changes nothing
  }
}

TEST(EngineOptions, ConnectionRateSharesTheCapWithoutExceedingIt) {
  struct Case {
    std::int64_t cap;
    int n_procs;
  } cases[] = {{0, 4}, {1000, 1}, {1000, 3}, {1000, 8}, {5, 8}, {1 << 20, 0}};
  // For a cap of 1000 over 3 workers, a share may be at most 333.
  for (const auto& c : cases) {
    EngineOptions o;
    o.limit_rate = c.cap;
    o.n_procs = c.n_procs;
    const std::int64_t each = connection_rate(o);
    SCOPED_TRACE(std::to_string(c.cap) + " over " + std::to_string(c.n_procs));
    if (c.cap == 0) {
      EXPECT_EQ(each, 0);  // no cap stays no cap
      continue;
    }
    EXPECT_GT(each, 0);  // a cap never becomes "no cap"
    // With 5 bytes over 8 workers even one byte each makes 8, so the sum is checked only when the
    // cap covers every worker. A worker count of 0 is counted as one.
    if (c.cap >= c.n_procs) {
      EXPECT_LE(each * std::max(c.n_procs, 1), c.cap);
    }
  }
}

}  // namespace
}  // namespace nuv::engine
