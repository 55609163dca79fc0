#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/errors.h"

namespace nuv {

std::string local_io_message(int error, const std::string& path) {
  return std::string(std::strerror(error)) + ": '" + path + "'";
}

void write_all(int fd, std::string_view data, const std::string& path_for_message) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LocalIoError(local_io_message(errno, path_for_message));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void pwrite_all(int fd, std::string_view data, off_t offset, const std::string& path_for_message) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LocalIoError(local_io_message(errno, path_for_message));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<off_t>(n);
  }
}

bool write_all_noexcept(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

UniqueFd open_file(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) throw LocalIoError(local_io_message(errno, path));
  }
}

void make_real_folder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) throw LocalIoError(local_io_message(errno, folder));
  if (!S_ISDIR(st.st_mode))
    throw LocalIoError("The path " + folder + " is " +
                       (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder") +
                       ", and nothing is written through it. Remove it, or choose another "
                       "download folder with -d, and run the command again.");
}

}  // namespace nuv
