#pragma once
// One client per file: an exclusive lock (flock) on a file beside the download state, taken
// before anything of the file is written and held until the file has its final name.

#include <string>

#include "common/unique_fd.h"

namespace nuv::engine {

class StateLock {
 public:
  // Locks `lock_path`, creating it, and writes this process's id into it. Throws
  // TransferError (in use) naming `file_path` and the holder's pid when another client holds
  // it, and LocalIoError when the lock file cannot be made.
  StateLock(std::string lock_path, const std::string& file_path);
  // Removes the lock file while still holding the lock, then lets go.
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace nuv::engine
