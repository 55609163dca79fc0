/*
 * Wraps the POSIX file calls so that callers see complete transfers instead of partial ones. Each
 * loop advances by the count the system returned and retries when a signal interrupts the call;
 * other errors become LocalIoError, or a plain failure value in the noexcept variants. The larger
 * readers are built on these loops, and rely on a short count meaning that the file has ended.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // After writing 4 of 10 bytes, the next round offers the remaining 6.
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
    // The offset must move together with the data, or the next piece would overwrite the one just
    // written.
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

std::size_t read_all(int fd, char* buffer, std::size_t size, const std::string& path_for_message) {
  const ssize_t n = read_all_noexcept(fd, buffer, size);
  // errno still holds the cause, since nothing runs between the failed read and this check.
  if (n < 0) throw LocalIoError(local_io_message(errno, path_for_message));
  return static_cast<std::size_t>(n);
}

std::size_t pread_all(int fd, char* buffer, std::size_t size, off_t offset, const std::string& path_for_message) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LocalIoError(local_io_message(errno, path_for_message));
    }
    // Zero bytes means the end of the file; without this exit the loop would spin forever.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

ssize_t read_all_noexcept(int fd, char* buffer, std::size_t size) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes read before the error are in the buffer, but their count is not reported.
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

std::optional<std::string> read_to_end(int fd, const std::string& path_for_message, std::size_t max_bytes) {
  std::string content;
  char block[64 * 1024];
  for (;;) {
    const std::size_t n = read_all(fd, block, sizeof block, path_for_message);
    content.append(block, n);
    // Tested after appending, so a file of exactly `max_bytes` is still returned, and memory use
    // can pass the limit by up to one block.
    if (content.size() > max_bytes) return std::nullopt;
    // A file of exactly 64 KiB fills the first block, so a second read returning 0 is needed to
    // end the loop.
    if (n < sizeof block) return content;
  }
}

std::string read_file(const std::string& path) {
  const UniqueFd fd = open_file(path, O_RDONLY);
  // The default limit is SIZE_MAX, which no string size can exceed, so the result always holds a
  // value.
  return *read_to_end(fd.get(), path);
}

void read_range(int fd, std::int64_t begin, std::int64_t end, std::span<char> buffer,
                const std::function<void(std::string_view)>& sink, const std::string& path_for_message) {
  while (begin < end) {
    // For a range of 10 bytes and a buffer of 4, the pieces are 4, 4 and 2. The buffer must hold
    // at least one byte for the loop to advance.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - begin, static_cast<std::int64_t>(buffer.size())));
    const std::size_t n = pread_all(fd, buffer.data(), want, static_cast<off_t>(begin), path_for_message);
    // When the file ends inside a piece, the sink first gets the part that exists, and the next
    // round lands here.
    if (n == 0) throw LocalIoError("The file '" + path_for_message + "' became shorter");
    sink(std::string_view(buffer.data(), n));
    begin += static_cast<std::int64_t>(n);
  }
}

UniqueFd open_file(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) throw LocalIoError(local_io_message(errno, path));
  }
}

void make_real_folder(const std::string& folder) {
  // The error is dropped because the lstat below decides, whatever the reason the folder could not
  // be created.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  struct stat st {};
  // lstat looks at the link itself, so even a link to an existing folder fails the directory test.
  if (::lstat(folder.c_str(), &st) != 0) throw LocalIoError(local_io_message(errno, folder));
  if (!S_ISDIR(st.st_mode))
    throw LocalIoError("The path " + folder + " is " +
                       (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder") +
                       ", and nothing is written through it. Remove it, or choose another "
                       "download folder with -d, and run the command again.");
}

}  // namespace nuv
