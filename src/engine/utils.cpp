/*
 * Prepares a download's file on disk, writes ranges into it, checks the finished result and moves
 * it to its final name. The length is set first, since range writes need an existing file; the
 * digest check belongs before the rename, because the rename also discards old resume state. No
 * state is kept between calls: each works from a path or descriptor and asks the file system
 * afresh. Failures surface as LocalIoError or MD5ValidationError, while the yes/no and identity
 * queries answer false or nothing.
 */
#include "engine/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/md5.h"
#include "engine/const.h"
#include "engine/download_stream.h"
#include "log/log.h"

namespace nuv::engine {

// Each call opens its own descriptor and writes at an explicit position, so no file offset is
// shared between callers. A missing file or a link as the last path component makes the open fail.
void write_offset(const std::string& path, std::string_view data, std::int64_t offset) {
  UniqueFd fd = open_file(path, O_RDWR | O_NOFOLLOW);
  pwrite_all(fd.get(), data, static_cast<off_t>(offset), path);
  fd.close(path);
}

void set_file_length(const std::string& path, std::int64_t length) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // The bytes already in a file of the right length survive, which resuming relies on; any other
    // length loses them.
    if (S_ISREG(st.st_mode) && st.st_size == length) return;
    // Made afresh, so nothing that stood at the name is written through.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlink(path.c_str());
  }
  // O_EXCL makes this fail if the name is still taken, for instance by a directory, which is not
  // unlinked above.
  UniqueFd fd = open_file(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  // The new file reads as zeros throughout, so its length says nothing about how much has arrived.
  if (::ftruncate(fd.get(), length) != 0) throw LocalIoError(local_io_message(errno, path));
  fd.close(path);
}

std::string get_file_type(const std::string& path) {
  struct stat st {};
  // Links are followed, so a link is reported as the type of its target and a dangling one throws.
  if (::stat(path.c_str(), &st) != 0)
    throw LocalIoError("Unable to get file type: " + local_io_message(errno, path));
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISBLK(st.st_mode)) return "block device";
  if (S_ISREG(st.st_mode)) return "regular";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "unknown";
}

// A path that is missing or cannot be examined passes; only a link found there throws.
void refuse_link(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw LocalIoError("The path " + path +
                       " is a symbolic link, and nothing is written through it. Remove it and "
                       "run the command again.");
}

bool check_file_existence_and_size(const std::string& path, std::int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

bool regular_file_at(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

std::optional<FileIdentity> identity_from(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // The time is folded into one nanosecond count: 5 s and 20 ns become 5000000020.
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_from(st);
}

std::optional<FileIdentity> file_identity(int fd) {
  struct stat st {};
  // Describes the open file itself, even if its name has since been given to another.
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_from(st);
}

void validate_file_md5sum(const DownloadStream& stream, const std::string& file_path) {
  if (!stream.check_file_md5sum()) {
    NUV_DEBUG(stream.log(), "checksum validation disabled");
    return;
  }
  NUV_DEBUG(stream.log(), "Validating checksum...");
  if (!stream.is_regular_file()) throw MD5ValidationError("Not a regular file");
  if (!stream.md5sum() || stream.md5sum()->empty())
    throw MD5ValidationError(
        "Cannot validate this file since the server did not provide an md5sum. Use the "
        "'--no-file-md5sum' option to ignore this error.");
  // The digest taken during the transfer stands for the file it was taken of, and for no
  // other file that has since come to that name.
  const auto& taken = stream.transfer_md5sum();
  // A differing device, inode, size or modification time means the file is read and hashed again.
  std::string actual = taken && file_identity(file_path) == taken->file ? taken->md5sum
                                                                         : md5_of_file(file_path);
  if (actual != *stream.md5sum()) throw MD5ValidationError("File checksum is invalid");
}

namespace {

bool named_like_state_folder(const std::string& path) {
  // Only the last component counts: in "a/b" the slash is at 1 and comparison starts at 2; without
  // a slash it starts at 0.
  const size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, STATE_FOLDER) == 0;
}

}  // namespace

void clear_state_folder_at(const std::string& path) {
  if (!named_like_state_folder(path)) return;
  struct stat st {};
  // lstat keeps a link to a folder from being treated as the folder, so nothing behind it is
  // deleted.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // The file is whole and checked: its old state has nothing left to resume.
  const std::string old_state = path + "/" + STATE_FOLDER + ".florn";
  ::unlink(old_state.c_str());
  ::unlink((old_state + "-journal").c_str());
  ::rmdir(path.c_str());  // kept when other files' state is still in it
}

void remove_partial_extension(const std::string& path) {
  static const std::string suffix = ".partial";
  std::string target = path;
  if (target.size() >= suffix.size() &&
      target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0)
    target.erase(target.size() - suffix.size());
  // Must come before the rename, which cannot put a file over a directory.
  clear_state_folder_at(target);
  NUV_DEBUG(log::get_logger("utils"), "renaming to " + target);
  // Replaces a file already at the target in one step.
  if (::rename(path.c_str(), target.c_str()) == 0) return;
  if (errno == EISDIR && named_like_state_folder(target))
    throw LocalIoError("Unable to remove partial extension: the folder " + target +
                       " holds the download state of other files, so " + path +
                       " cannot take its name. Move that folder elsewhere and run the download again.");
  throw LocalIoError("Unable to remove partial extension: " + local_io_message(errno, path));
}

}  // namespace nuv::engine
