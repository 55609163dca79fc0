#include "engine/chunk_verifier.h"

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <fstream>

#include "common/interrupt.h"
#include "engine/chunk_digest.h"
#include "temp_dir_fixture.h"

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
  static std::vector<ByteRange> chunks_of(const std::string& data, std::int64_t chunk, std::int64_t upto,
                                          DigestKind kind = DigestKind::XXH3) {
    std::vector<ByteRange> out;
    for (std::int64_t b = 0; b < upto; b += chunk) {
      std::int64_t e = std::min(b + chunk, upto);
      const auto bytes = std::string_view(data).substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
      out.push_back({b, e, chunk_digest(bytes, kind), kind});
    }
    return out;
  }
};

// Damaged chunks are found whatever the thread count and however chunks and blocks compare
// in size, with digests of this release and MD5 digests of earlier ones; the whole-file digest
// covers exactly the good chunks that start the file, and good MD5 chunks get their fast digest.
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
    for (auto [threads, kind] : {std::pair{1, DigestKind::XXH3}, {2, DigestKind::MD5}, {4, DigestKind::XXH3}, {4, DigestKind::MD5}}) {
      std::string disk = good;
      auto chunks = chunks_of(good, c.chunk, 250000, kind);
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
      std::vector<ByteRange> rehashed;
      if (kind == DigestKind::MD5) {
        auto fast = chunks_of(good, c.chunk, 250000);
        fast.erase(fast.begin() + 22);
        for (size_t i = 0; i < fast.size(); ++i)
          if (std::find(c.damaged.begin(), c.damaged.end(), i) == c.damaged.end()) rehashed.push_back(fast[i]);
      }
      EXPECT_EQ(r.rehashed, rehashed) << "chunk " << c.chunk << " threads " << threads;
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

// Ctrl-C ends the pass with Interrupted, whatever the worker count, instead of reading on.
TEST_F(ChunkVerifierTest, CtrlCEndsThePass) {
  const std::string data = data_of(200000);
  const auto chunks = chunks_of(data, 1000, 200000);
  const std::string path = write(data);
  install_interrupt_handler();
  for (int threads : {1, 4}) {
    clear_interrupt_for_tests();
    ::raise(SIGINT);
    VerifyOptions o;
    o.threads = threads;
    o.prefix_digest = true;
    EXPECT_THROW(verify_chunks(path, chunks, o), Interrupted) << threads;
  }
  clear_interrupt_for_tests();
  EXPECT_TRUE(verify_chunks(path, chunks, VerifyOptions{}).corrupt.empty());
}

}  // namespace
}  // namespace nuv::engine
