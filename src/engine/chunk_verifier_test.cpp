#include "engine/chunk_verifier.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir_fixture.h"

namespace nuv::engine {
namespace {

class ChunkVerifierTest : public TempDirTest {
 protected:
  std::string data_of(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return out;
  }
  std::string write(const std::string& data) {
    std::string path = (temp_.path() / "f.partial").string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  static std::vector<ByteRange> chunks_of(const std::string& data, std::int64_t chunk, std::int64_t upto) {
    std::vector<ByteRange> out;
    for (std::int64_t b = 0; b < upto; b += chunk) {
      std::int64_t e = std::min(b + chunk, upto);
      out.push_back({b, e, md5_hex(std::string_view(data).substr(static_cast<size_t>(b), static_cast<size_t>(e - b)))});
    }
    return out;
  }
};

// Damaged chunks are found whatever the thread count and however chunks and blocks compare
// in size; the whole-file digest covers exactly the good chunks that start the file.
TEST_F(ChunkVerifierTest, FindsDamageAndFeedsTheLeadingGoodChunks) {
  const std::string good = data_of(300000);
  struct Case {
    std::int64_t chunk, block;
    std::vector<size_t> damaged;  // chunk indexes whose bytes are changed on disk
  } cases[] = {
      {10000, 4096, {}},       // chunks bigger than a block: fed while read
      {10000, 65536, {}},      // chunks held whole until their turn
      {10000, 65536, {7, 20}},
      {10000, 4096, {0}},
      {7000, 4096, {12}},
  };
  for (const auto& c : cases) {
    for (int threads : {1, 2, 4}) {
      std::string disk = good;
      auto chunks = chunks_of(good, c.chunk, 250000);
      chunks.erase(chunks.begin() + 22);  // a gap: nothing after it starts the file
      for (size_t i : c.damaged) disk[static_cast<size_t>(chunks[i].begin) + 5] ^= 1;
      const std::string path = write(disk);
      VerifyOptions o;
      o.threads = threads;
      o.prefix_digest = true;
      o.block_size = c.block;
      std::int64_t last_progress = -1;
      o.progress = [&](std::int64_t n) { last_progress = n; };
      VerifyResult r = verify_chunks(path, chunks, o);
      std::vector<ByteRange> expected;
      for (size_t i : c.damaged) expected.push_back(chunks[i]);
      EXPECT_EQ(r.corrupt, expected) << "chunk " << c.chunk << " threads " << threads;
      EXPECT_EQ(last_progress, static_cast<std::int64_t>(chunks.size()));
      std::int64_t prefix = chunks[21].end;  // up to the gap
      if (!c.damaged.empty()) prefix = chunks[c.damaged.front()].begin;
      if (c.chunk > c.block && !c.damaged.empty() && c.damaged.front() < 22) {
        EXPECT_FALSE(r.prefix_md5);  // its damaged bytes were fed already
        continue;
      }
      ASSERT_TRUE(r.prefix_md5);
      EXPECT_EQ(r.prefix_end, prefix) << "chunk " << c.chunk << " threads " << threads;
      EXPECT_EQ(r.prefix_md5->hex_digest(), md5_hex(std::string_view(good).substr(0, static_cast<size_t>(prefix))));
    }
  }
}

TEST_F(ChunkVerifierTest, ShortFileMakesTheMissingChunksDamaged) {
  const std::string data = data_of(50000);
  auto chunks = chunks_of(data, 10000, 50000);
  const std::string path = write(data.substr(0, 25000));
  VerifyResult r = verify_chunks(path, chunks, VerifyOptions{});
  EXPECT_EQ(r.corrupt, (std::vector<ByteRange>{chunks[2], chunks[3], chunks[4]}));
}

}  // namespace
}  // namespace nuv::engine
