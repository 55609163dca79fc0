#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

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
  // Not mkstemp: its file is 0600 whatever the umask, and the target takes the temporary
  // file's mode. A plain open with 0666 gives what the user's umask asks for.
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static thread_local std::mt19937_64 random(std::random_device{}());
  for (int tries = 0; tries < 100; ++tries) {
    std::string suffix(6, 'x');
    for (char& c : suffix) c = letters[random() % (sizeof letters - 1)];
    const std::string candidate = join_path(folder, prefix + suffix);
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_.reset(fd);
      temp_path_ = candidate;
      return;
    }
    if (errno != EEXIST) throw failure(folder);
  }
  throw failure(folder);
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
