#include "engine/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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

// The cap is shared by the connections actually open: a file's workers (one below 0.01 GB,
// one for a body of unknown size), times the files fetched side by side.
TEST(EngineOptions, ConnectionRateSharesTheCapAmongTheConnectionsOpen) {
  constexpr std::int64_t CAP = 2 << 20;
  constexpr std::int64_t SMALL = 5000, BIG = GB / 10;
  struct Case {
    std::int64_t cap;
    int n_procs;
    int files_at_once;
    std::optional<std::int64_t> size;
    long long connections;
    std::int64_t each;
  } cases[] = {
      {CAP, 4, 1, SMALL, 1, CAP},           // below the one-connection size: the whole cap
      {CAP, 4, 1, std::nullopt, 1, CAP},    // a whole body
      {CAP, 4, 1, 0, 1, CAP},
      {CAP, 4, 1, BIG, 4, CAP / 4},         // four workers share it
      {CAP, 8, 1, BIG, 8, CAP / 8},
      {CAP, 0, 1, BIG, 1, CAP},
      {CAP, 4, 3, SMALL, 3, CAP / 3},       // three small files side by side
      {0, 4, 1, BIG, 4, 0},                 // no cap stays no cap
      {5, 8, 1, BIG, 8, 1},                 // a cap never becomes "no cap"
  };
  for (const auto& c : cases) {
    EngineOptions o;
    o.limit_rate = c.cap;
    o.n_procs = c.n_procs;
    o.files_at_once = c.files_at_once;
    SCOPED_TRACE(std::to_string(c.cap) + " over " + std::to_string(c.n_procs) + " workers, " +
                 std::to_string(c.files_at_once) + " files, size " +
                 (c.size ? std::to_string(*c.size) : std::string("unknown")));
    EXPECT_EQ(open_connections(o, c.size), c.connections);
    EXPECT_EQ(connection_rate(o, c.size), c.each);
    if (c.cap >= c.connections) {
      EXPECT_LE(connection_rate(o, c.size) * c.connections, c.cap);
    }
  }
}

}  // namespace
}  // namespace nuv::engine
