#pragma once
// Whole writes and opens of local files with one error text: "{strerror}: '{path}'".

#include <sys/types.h>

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
// open(2) with O_CLOEXEC added. Throws LocalIoError.
UniqueFd open_file(const std::string& path, int flags, mode_t mode = 0666);
// The text of LocalIoError for the current errno (or `error`) and `path`.
std::string local_io_message(int error, const std::string& path);
// Creates `folder` (and its missing parents) and makes sure it is a real folder: a link or
// file planted in its place is refused with LocalIoError naming it, never followed.
void make_real_folder(const std::string& folder);

}  // namespace nuv
