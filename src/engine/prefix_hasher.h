#pragma once
// The whole-file MD5 of a file that is being written, computed on a thread of its own over
// the part from the first byte that is already on disk, as that part grows. The bytes are read
// through a read-only mapping of the file, so they are not copied out of the page cache.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/md5.h"
#include "engine/utils.h"

namespace nuv::engine {

class PrefixHasher {
 public:
  // Hashes `path` (of `size` bytes) on from `from`, continuing `digest`, which holds the
  // bytes before it. The thread starts with the first advance_to: a process that forks
  // workers does so before.
  PrefixHasher(std::string path, std::int64_t size, std::unique_ptr<Md5> digest, std::int64_t from);
  ~PrefixHasher();
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;

  // Every byte before `end` is on disk and may be hashed.
  void advance_to(std::int64_t end);
  // Bytes hashed so far.
  std::int64_t hashed() const;
  // Waits until the whole file is hashed. The digest and the file it was taken from; nothing
  // when the file could not be read (the caller then reads it itself).
  struct Result {
    std::string md5sum;
    FileIdentity file;
  };
  std::optional<Result> finish();

 private:
  void run();
  bool hash_window(int fd, std::int64_t begin, std::int64_t end);

  const std::string path_;
  const std::int64_t size_;
  std::unique_ptr<Md5> digest_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t ready_ = 0;   // may be hashed up to here
  std::int64_t hashed_ = 0;  // hashed up to here
  bool stop_ = false;
  bool failed_ = false;
  bool started_ = false;
  bool ended_ = false;  // the thread is done: hashed all, failed or stopped
  std::optional<FileIdentity> identity_;
  std::thread thread_;
};

}  // namespace nuv::engine
