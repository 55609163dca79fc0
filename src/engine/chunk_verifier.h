#pragma once
// Re-checks the recorded chunks of a partial file on resume: every chunk's digest against its
// record, on several threads at once, each chunk on its own. Reads in blocks with pread, so
// memory stays at a few blocks per thread whatever the file's size. The same pass can feed the
// whole-file digest with the good chunks that start the file, so that is not read again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/md5.h"
#include "engine/range_set.h"

namespace nuv::engine {

struct VerifyResult {
  // Chunks whose bytes no longer match their digest, or could not be read in full.
  std::vector<ByteRange> corrupt;
  // Good chunks recorded with MD5 by an earlier release, now with their fast digest, made in
  // the same read.
  std::vector<ByteRange> rehashed;
  // With a prefix digest asked for: the MD5 state over [0, prefix_end), good chunks only.
  std::unique_ptr<Md5> prefix_md5;
  std::int64_t prefix_end = 0;
};

struct VerifyOptions {
  int threads = 1;
  bool prefix_digest = false;
  // Bytes read at a time per thread.
  std::int64_t block_size = 1 << 20;
  // Called on the calling thread with the number of chunks examined so far, about every tenth
  // of a second and once at the end.
  std::function<void(std::int64_t examined)> progress;
};

// `chunks` ordered by begin, every one with a digest. Throws LocalIoError when the file cannot
// be opened, and Interrupted on Ctrl-C (after the threads stopped).
VerifyResult verify_chunks(const std::string& path, const std::vector<ByteRange>& chunks, const VerifyOptions& options);

}  // namespace nuv::engine
