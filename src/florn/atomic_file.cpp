/*
 * Replaces a file in one step: the constructor opens a uniquely named temporary file in the
 * target's own folder, write() appends to it, and commit() syncs, closes and renames it over the
 * target. The destructor reads fd_ and committed_ to learn what is left to clean up. No write()
 * may follow commit(), because fd_ is -1 by then.
 */
#include "florn/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace nuv::florn {
namespace {

std::runtime_error os_error(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " '" + path + "': " + std::strerror(errno));
}

}  // namespace

AtomicFile::AtomicFile(std::string target, const std::string& prefix) : target_(std::move(target)) {
  std::filesystem::path folder = std::filesystem::absolute(target_).parent_path();
  std::string pattern = (folder / (prefix + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) throw os_error("Unable to create a temporary file in", folder.string());
  temp_path_ = buf.data();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_path_.c_str());
}

void AtomicFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("Unable to write", temp_path_);
    }
    // The kernel may take fewer bytes than offered, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void AtomicFile::commit() {
  if (::fsync(fd_) != 0) throw os_error("Unable to flush", temp_path_);
  int fd = fd_;
  // Cleared before close() so that the destructor does not close the same number again when
  // close() fails and this throws.
  fd_ = -1;
  if (::close(fd) != 0) throw os_error("Unable to close", temp_path_);
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) throw os_error("Unable to rename", temp_path_);
  committed_ = true;
  // Make the rename itself durable; failing that is no reason to fail the save.
  std::string folder = std::filesystem::absolute(target_).parent_path().string();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace nuv::florn
