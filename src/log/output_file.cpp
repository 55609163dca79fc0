#include "log/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"

namespace nuv::log {

namespace {

struct Input {
  dev_t device;
  ino_t inode;
  std::string description;
};

// Filled while the command line is parsed, read before the first output is opened: one thread.
std::vector<Input>& inputs() {
  static std::vector<Input> all;
  return all;
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::optional<std::string> fault_of(const struct stat& st, const std::string& path, const std::string& role,
                                    const std::string& option) {
  const std::string named = "The " + role + " '" + path + "' ";
  if (!S_ISREG(st.st_mode))
    return named + "is " + kind_of(st.st_mode) + ", which a run does not write to. Give the path of a regular file with " +
           option + ".";
  for (const auto& input : inputs())
    if (input.device == st.st_dev && input.inode == st.st_ino)
      return named + "is " + input.description + ", which this run reads. Give another path with " + option + ".";
  return std::nullopt;
}

}  // namespace

void note_input_file(const std::string& path, const std::string& description) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  inputs().push_back({st.st_dev, st.st_ino, description});
}

void forget_input_files() { inputs().clear(); }

std::optional<std::string> output_file_fault(const std::string& path, const std::string& role,
                                             const std::string& option) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // created on open; a failure is named there
  return fault_of(st, path, role, option);
}

UniqueFd open_output_file(const std::string& path, const std::string& role, const std::string& option,
                          bool follow_links, mode_t mode) {
  struct stat st {};
  if (!follow_links && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw LocalIoError("The " + role + " '" + path + "' is a symbolic link, which is not followed. Give the path of a regular file with " +
                       option + ".");
  if (auto fault = output_file_fault(path, role, option)) throw LocalIoError(*fault);
  // Non-blocking, so that whatever took the path's place since the check cannot hold the run.
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!follow_links) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) {
    if (errno == ELOOP && !follow_links)
      throw LocalIoError("The " + role + " '" + path + "' is a symbolic link, which is not followed. Give the path of a regular file with " +
                         option + ".");
    throw LocalIoError("Unable to open the " + role + ": " + local_io_message(errno, path) +
                       ". Give a path in a folder you can write to with " + option + ".");
  }
  if (::fstat(fd.get(), &st) != 0) throw LocalIoError(local_io_message(errno, path));
  if (auto fault = fault_of(st, path, role, option)) throw LocalIoError(*fault);
  // A regular file never blocks; the flag only guarded the open.
  (void)::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

}  // namespace nuv::log
