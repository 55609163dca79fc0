/*
 * Replaces a file by creating a uniquely named temporary one, writing to it, then syncing, closing
 * and renaming it in that order. A flag set after the rename tells the destructor whether the
 * temporary file still has to be deleted.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/path.h"

namespace nuv {
namespace {

std::string folder_of(const std::string& target) {
  // Made absolute first, because a bare name such as `state` has an empty parent path.
  return std::filesystem::absolute(target).parent_path().string();
}

LocalIoError failure(const std::string& path) { return LocalIoError(local_io_message(errno, path)); }

}  // namespace

AtomicFile::AtomicFile(std::string target, const std::string& prefix) : target_(std::move(target)) {
  const std::string folder = folder_of(target_);
  std::string pattern = join_path(folder, prefix + "XXXXXX");
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw failure(folder);
  fd_.reset(fd);
  // mkostemp has replaced the Xs in place, so the pattern now holds the real name.
  temp_path_ = pattern;
}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!committed_) ::unlink(temp_path_.c_str());
}

void AtomicFile::write(std::string_view data) { write_all(fd_.get(), data, temp_path_); }

void AtomicFile::commit() {
  // Synced before the rename, or a crash could leave the target's name on incomplete content.
  if (::fsync(fd_.get()) != 0) throw failure(temp_path_);
  fd_.close(temp_path_);
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) throw failure(target_);
  committed_ = true;
  // Make the rename itself durable; failing that is no reason to fail the save.
  const UniqueFd dir(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace nuv
