#pragma once
// Digests of chunks of the partial file. They only tell whether a chunk changed on disk
// between two runs, so they use a fast non-cryptographic hash (XXH3-128); the state files of
// earlier releases recorded MD5, and those chunks are checked with MD5.

#include <memory>
#include <string>
#include <string_view>

#include "common/md5.h"
#include "engine/range_set.h"

struct XXH3_state_s;

namespace nuv::engine {

// Streaming digest of the given kind, as 32 lowercase hexadecimal digits.
class ChunkHash {
 public:
  explicit ChunkHash(DigestKind kind = DigestKind::XXH3);
  ~ChunkHash();
  ChunkHash(ChunkHash&&) noexcept;
  ChunkHash& operator=(ChunkHash&&) noexcept;

  DigestKind kind() const { return kind_; }
  void update(std::string_view data);
  // The digest of everything fed since the last digest; the hash then starts afresh.
  std::string hex_digest();

 private:
  struct StateFree {
    void operator()(XXH3_state_s* state) const noexcept;
  };
  void reset();
  DigestKind kind_;
  std::unique_ptr<XXH3_state_s, StateFree> xxh3_;
  std::unique_ptr<Md5> md5_;
};

std::string chunk_digest(std::string_view data, DigestKind kind = DigestKind::XXH3);

}  // namespace nuv::engine
