#pragma once
// Whole reads, writes and opens of local files with one error text: "{strerror}: '{path}'".

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace nuv {

// Writes all of `data`, looping over partial writes and EINTR. Throws LocalIoError.
void write_all(int fd, std::string_view data, const std::string& path_for_message);
// Writes all of `data` at `offset` without moving the file position. Throws LocalIoError.
void pwrite_all(int fd, std::string_view data, off_t offset, const std::string& path_for_message);
// For places that must never throw (log handlers): false when the write failed.
bool write_all_noexcept(int fd, std::string_view data) noexcept;

// Reads `size` bytes into `buffer`, looping over short reads and EINTR; fewer only where the
// file ends. Returns the count read. Throws LocalIoError.
std::size_t read_all(int fd, char* buffer, std::size_t size, const std::string& path_for_message);
// The same at `offset`, without moving the file position. Throws LocalIoError.
std::size_t pread_all(int fd, char* buffer, std::size_t size, off_t offset, const std::string& path_for_message);
// For places that report a failure themselves: -1 with errno set when a read failed.
ssize_t read_all_noexcept(int fd, char* buffer, std::size_t size) noexcept;
// Reads from the file position to the end. Nothing when the file holds more than `max_bytes`
// (it may have grown since it was measured). Throws LocalIoError.
std::optional<std::string> read_to_end(int fd, const std::string& path_for_message,
                                       std::size_t max_bytes = SIZE_MAX);
// The whole content of the file at `path`. Throws LocalIoError.
std::string read_file(const std::string& path);
// Hands bytes [begin, end) of `fd` to `sink` in pieces of at most `buffer.size()` bytes.
// Throws LocalIoError, also when the file ends before `end`.
void read_range(int fd, std::int64_t begin, std::int64_t end, std::span<char> buffer,
                const std::function<void(std::string_view)>& sink, const std::string& path_for_message);
// open(2) with O_CLOEXEC added. Throws LocalIoError.
UniqueFd open_file(const std::string& path, int flags, mode_t mode = 0666);
// The text of LocalIoError for the current errno (or `error`) and `path`.
std::string local_io_message(int error, const std::string& path);
// Creates `folder` (and its missing parents) and makes sure it is a real folder: a link or
// file planted in its place is refused with LocalIoError naming it, never followed.
void make_real_folder(const std::string& folder);

}  // namespace nuv
