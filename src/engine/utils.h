#pragma once
// Stateless file helpers of the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv::engine {

class DownloadStream;

// Which file on disk a digest was taken of. A name may come to hold another file (renamed
// over it, or rewritten in place), and a digest must never stand for that one.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Writes `data` at `offset` into an existing file (neither created nor truncated).
// Throws LocalIoError.
void write_offset(const std::string& path, std::string_view data, std::int64_t offset);
// Leaves a regular file of exactly `length` bytes alone; otherwise makes a new file of `length`
// bytes (sparse where possible) in place of whatever was there, never writing through a link.
// Throws LocalIoError.
void set_file_length(const std::string& path, std::int64_t length);
// Throws LocalIoError naming `path` when it is a symbolic link.
void refuse_link(const std::string& path);
// "directory", "character device", "block device", "regular", "fifo", "socket" or "unknown";
// throws LocalIoError "Unable to get file type: {cause}".
std::string get_file_type(const std::string& path);
bool check_file_existence_and_size(const std::string& path, std::int64_t size);
bool regular_file_at(const std::string& path);
// The identity of the regular file at `path` (links followed) or open as `fd`; nothing when
// there is none.
std::optional<FileIdentity> file_identity(const std::string& path);
std::optional<FileIdentity> file_identity(int fd);

// Whole-file check of a stream's file; throws MD5ValidationError.
void validate_file_md5sum(const DownloadStream& stream, const std::string& file_path);

// Renames "x.partial" to "x"; throws LocalIoError "Unable to remove partial extension: {error}".
void remove_partial_extension(const std::string& path);

// When `path` names a file of the state folder's name and a state folder stands there (left by
// an earlier attempt, which kept the file's state inside it), removes the file's own old state
// from it and then the folder, if nothing else is left in it.
void clear_state_folder_at(const std::string& path);

}  // namespace nuv::engine
