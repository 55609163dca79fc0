#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "common/file_io.h"

namespace nuv {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

void UniqueFd::close(const std::string& path_for_message) {
  const int fd = release();
  // No retry on EINTR: on Linux the descriptor is released even then.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    throw LocalIoError(local_io_message(errno, path_for_message));
}

}  // namespace nuv
