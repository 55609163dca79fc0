#include "upload/resume_file.h"

#include "upload/exceptions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "upload/manifest.h"

namespace nuv::upload {

// For "/m.yml" the slash is at 0 and the folder part is empty, which still gives "/resume_m.yml".
std::string create_resume_path(const std::string& manifest_name) {
  const size_t slash = manifest_name.find_last_of('/');
  if (slash == std::string::npos) return "resume_" + manifest_name;
  return manifest_name.substr(0, slash) + "/resume_" + manifest_name.substr(slash + 1);
}

ResumeFile::ResumeFile(const std::string& manifest_name) : path_(create_resume_path(manifest_name)) {}

// stat follows symbolic links, so a link to a regular file counts. A path that cannot be examined
// counts as absent.
bool ResumeFile::exists() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<nlohmann::json> ResumeFile::load() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw LocalIoError(local_io_message(errno, path_));
  nlohmann::json document;
  try {
    // The namespace is needed: inside the class, plain load would name the member function.
    document = upload::load(in, UPLOAD_RESUME_SCHEMA);
  } catch (const ValidationError& e) {
    throw ValidationError(path_ + ": " + e.what() + " Remove the file to start the upload anew.");
  }
  // The schema neither requires "files" nor demands that it is an array, so both are checked here
  // before the conversion.
  if (!document.is_object() || !document.contains("files") || !document["files"].is_array())
    throw LocalIoError("The resume file " + path_ + " holds no list of files. Remove it to start the upload anew.");
  return document["files"].get<std::vector<nlohmann::json>>();
}

void ResumeFile::save(const std::vector<nlohmann::json>& entries) const {
  nlohmann::json document = nlohmann::json::object();
  document["files"] = entries;
  const std::size_t slash = path_.find_last_of('/');
  AtomicFile file(path_, "." + path_.substr(slash == std::string::npos ? 0 : slash + 1) + ".");
  // Readable like any file the user creates, not only by the owner as temporary files are.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Set before the commit, so the file never appears under its final name with the narrower mode.
  // A umask of 022 gives 0644.
  if (::chmod(file.temp_path().c_str(), 0666 & ~mask) != 0)
    throw LocalIoError(local_io_message(errno, file.temp_path()));
  file.write(to_yaml(document));
  file.commit();
}

ResumeFile::Lock::Lock(std::string path) : path_(std::move(path)) {
  // The holder removes the lock file when done: a lock taken on a file removed meanwhile
  // guards nothing, so it is taken again on the file now under the name.
  for (;;) {
    UniqueFd fd = open_file(path_, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) throw LocalIoError(local_io_message(errno, path_));
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) throw LocalIoError(local_io_message(errno, path_));
    if (::lstat(path_.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      fd_ = std::move(fd);
      return;
    }
  }
}

ResumeFile::Lock::~Lock() {
  if (!fd_) return;
  ::unlink(path_.c_str());
  fd_.reset();
}

ResumeFile::Lock ResumeFile::lock() const { return Lock(path_ + ".lock"); }

void ResumeFile::remove() const {
  // ENOENT means that the file went away after the exists() check, which is the result wanted
  // anyway.
  if (exists() && ::unlink(path_.c_str()) != 0 && errno != ENOENT)
    throw LocalIoError("Cannot remove " + path_ + ": " + std::strerror(errno));
}

}  // namespace nuv::upload
