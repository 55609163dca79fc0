#include "engine/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/strings.h"

namespace nuv::engine {

namespace {

std::string holder_of(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  const auto pid = parse_whole_number<long>(trim(std::string_view(buf, static_cast<std::size_t>(n))), 1);
  return pid ? " (pid " + std::to_string(*pid) + ")" : "";
}

}  // namespace

StateLock::StateLock(std::string lock_path, const std::string& file_path) : path_(std::move(lock_path)) {
  // The holder removes the file when done: a lock taken on a file that was removed meanwhile
  // guards nothing, so it is taken again on the file now under the name.
  for (;;) {
    UniqueFd fd = open_file(path_, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) throw LocalIoError(local_io_message(errno, path_));
      throw TransferError(FailureKind::in_use,
                          "Another client" + holder_of(fd.get()) + " is downloading " + file_path +
                              ", so this one leaves it alone. Let that one finish; if it fails, run "
                              "the download again.");
    }
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) throw LocalIoError(local_io_message(errno, path_));
    if (::lstat(path_.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) continue;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) != 0) throw LocalIoError(local_io_message(errno, path_));
    pwrite_all(fd.get(), pid, 0, path_);
    fd_ = std::move(fd);
    return;
  }
}

StateLock::~StateLock() {
  ::unlink(path_.c_str());
  fd_.reset();
}

}  // namespace nuv::engine
