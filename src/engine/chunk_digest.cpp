/*
 * Computes digests as hexadecimal text with one of two hashes, chosen when the ChunkHash is made.
 * Only the state of that hash is created, and update() feeds it. hex_digest() reads it out and
 * resets it, so one object can serve chunk after chunk.
 */
#include "engine/chunk_digest.h"

#include <xxhash.h>

#include <cstdio>
#include <new>

namespace nuv::engine {

void ChunkHash::StateFree::operator()(XXH3_state_s* state) const noexcept { XXH3_freeState(state); }

ChunkHash::ChunkHash(DigestKind kind) : kind_(kind) { reset(); }
ChunkHash::~ChunkHash() = default;
ChunkHash::ChunkHash(ChunkHash&&) noexcept = default;
ChunkHash& ChunkHash::operator=(ChunkHash&&) noexcept = default;

void ChunkHash::reset() {
  if (kind_ == DigestKind::MD5) {
    md5_ = std::make_unique<Md5>();
    return;
  }
  // The XXH3 state is allocated once and reused by later resets, while MD5 gets a new object each
  // time.
  if (!xxh3_) {
    xxh3_.reset(XXH3_createState());
    if (!xxh3_) throw std::bad_alloc();
  }
  XXH3_128bits_reset(xxh3_.get());
}

void ChunkHash::update(std::string_view data) {
  if (kind_ == DigestKind::MD5) md5_->update(data);
  else XXH3_128bits_update(xxh3_.get(), data.data(), data.size());
}

std::string ChunkHash::hex_digest() {
  if (kind_ == DigestKind::MD5) {
    std::string out = md5_->hex_digest();
    reset();
    return out;
  }
  // The canonical (big-endian) form, so the text is the same on every machine.
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(xxh3_.get()));
  reset();
  // The 16 digest bytes give 32 digits; the last place is for the terminator that snprintf()
  // writes after each pair.
  char out[33];
  for (size_t i = 0; i < sizeof canonical.digest; ++i)
    std::snprintf(out + 2 * i, 3, "%02x", canonical.digest[i]);
  return std::string(out, 32);
}

std::string chunk_digest(std::string_view data, DigestKind kind) {
  ChunkHash hash(kind);
  hash.update(data);
  return hash.hex_digest();
}

}  // namespace nuv::engine
