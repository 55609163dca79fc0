/*
 * Sizes the partial file, writes chunks into it, computes MD5 digests and gives the finished file
 * its final name. set_file_length has to run before write_offset, which expects the file to exist.
 * Each write_offset call opens its own descriptor and names its offset, so calls for different
 * ranges share no file position. Failed system calls become exceptions that carry the errno text,
 * and the Fd wrapper closes descriptors when one is thrown.
 */
#include "florn/utils.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "florn/download_stream.h"
#include "log/log.h"

namespace nuv::florn {
namespace {

// Reads errno, so call it right after the failed call, before anything else can change the value.
std::string errno_text(const std::string& path) {
  return std::string(std::strerror(errno)) + ": '" + path + "'";
}

// Owns one descriptor and closes it when the scope ends, also during a throw. Copying is deleted
// because two owners would close the same number twice. A negative value, from a failed open, is
// left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a late write error shows here).
  bool close() {
    int fd = fd_;
    // Cleared before closing, so the destructor cannot close a number that another open may have
    // received meanwhile.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string hex(const unsigned char* digest, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xa3 gives a, then 3.
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

}  // namespace

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 unavailable");
}
Md5::~Md5() { EVP_MD_CTX_free(ctx_); }
void Md5::update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
// Finalising ends the digest, so call this once, after the last update.
std::string Md5::hexdigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  return hex(digest, len);
}

void write_offset(const std::string& path, std::string_view data, std::int64_t offset) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) throw OSError(errno_text(path));
  // pwrite may take fewer bytes than offered. If 6 of 10 bytes go in at offset 100, the next turn
  // writes the remaining 4 at 106.
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd.get(), data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno_text(path));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  // A successful pwrite is not the last word; the close is checked too, before the caller may
  // report the chunk as written.
  if (!fd.close()) throw OSError(errno_text(path));
}

void set_file_length(const std::string& path, std::int64_t length) {
  if (check_file_existence_and_size(path, length)) return;
  // O_TRUNC discards the content of a file with the wrong size, so after ftruncate the whole
  // length reads as zeros rather than stale data.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw OSError(errno_text(path));
  if (::ftruncate(fd.get(), length) != 0) throw OSError(errno_text(path));
  if (!fd.close()) throw OSError(errno_text(path));
}

std::string get_file_type(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link is reported as the type of its target.
  if (::stat(path.c_str(), &st) != 0)
    throw std::runtime_error("Unable to get file type: " + errno_text(path));
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISBLK(st.st_mode)) return "block device";
  if (S_ISREG(st.st_mode)) return "regular";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "unknown";
}

// A failed stat counts as no match whatever its cause, which sends set_file_length on to its own
// open and a proper error.
bool check_file_existence_and_size(const std::string& path, std::int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

std::string md5sum(std::string_view block) {
  Md5 md5;
  md5.update(block);
  return md5.hexdigest();
}

std::string md5sum_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw OSError(errno_text(path));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Big reads: the digest is the same as with small blocks, at a fraction of the system calls.
  std::vector<char> buffer(4 * 1024 * 1024);
  Md5 md5;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno_text(path));
    }
    if (n == 0) break;
    md5.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return md5.hexdigest();
}

// Throws when the file is not regular, when the server sent no checksum or when the digests
// differ. The comparison is by exact text against lowercase hexadecimal digits.
void validate_file_md5sum(const DownloadStream& stream, const std::string& file_path) {
  if (!stream.check_file_md5sum) {
    NUV_DEBUG(stream.log(), "checksum validation disabled");
    return;
  }
  NUV_DEBUG(stream.log(), "Validating checksum...");
  if (!stream.is_regular_file) throw MD5ValidationError("Not a regular file");
  if (!stream.md5sum || stream.md5sum->empty())
    throw MD5ValidationError(
        "Cannot validate this file since the server did not provide an md5sum. Use the "
        "'--no-file-md5sum' option to ignore this error.");
  // The digest gathered during the transfer spares a second read, but it is used only for the
  // partial path; another path is read from disk.
  std::string actual = stream.transfer_md5sum && file_path == stream.temp_path()
                           ? *stream.transfer_md5sum
                           : md5sum_whole_file(file_path);
  if (actual != *stream.md5sum) throw MD5ValidationError("File checksum is invalid");
}

void remove_partial_extension(const std::string& path) {
  static const std::string suffix = ".partial";
  std::string target = path;
  // The length test keeps the subtraction from wrapping on short paths. a.bin.partial becomes
  // a.bin, while a path without the suffix is renamed to itself, which changes nothing.
  if (target.size() >= suffix.size() &&
      target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0)
    target.erase(target.size() - suffix.size());
  NUV_DEBUG(log::get_logger("utils"), "renaming to " + target);
  // On POSIX, rename replaces an existing file at the target.
  if (::rename(path.c_str(), target.c_str()) != 0)
    throw std::runtime_error("Unable to remove partial extension: " + errno_text(path));
}

}  // namespace nuv::florn
