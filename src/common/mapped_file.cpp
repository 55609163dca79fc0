/*
 * Maps files read-only and keeps each map until its owner is destroyed or assigned another. Both
 * constructors go through map_range, and data_ and size_ travel together because munmap needs the
 * mapped length. Null data_ with size 0 stands for an empty file, an empty range and a moved-from
 * object alike, and is never unmapped.
 */
#include "common/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/errors.h"
#include "common/file_io.h"

namespace nuv {
namespace {

void* map_range(int fd, off_t offset, std::size_t length, const std::string& path) {
  if (length == 0) return nullptr;  // mmap refuses empty maps
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, offset);
  if (p == MAP_FAILED) throw LocalIoError(local_io_message(errno, path));
  return p;
}

}  // namespace

std::size_t MappedFile::page_size() {
  static const std::size_t size = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
  }();
  return size;
}

MappedFile::MappedFile(const std::string& path) {
  // The map stays valid after this descriptor closes at the end of the constructor.
  const UniqueFd fd = open_file(path, O_RDONLY);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw LocalIoError(local_io_message(errno, path));
  size_ = static_cast<std::size_t>(st.st_size);
  data_ = map_range(fd.get(), 0, size_, path);
}

MappedFile::MappedFile(int fd, off_t offset, std::size_t length, const std::string& path_for_message) {
  // Checked here because a zero length never reaches mmap. With 4096-byte pages, offset 8192
  // passes and offset 1 throws.
  if (offset % static_cast<off_t>(page_size()) != 0)
    throw LocalIoError(local_io_message(EINVAL, path_for_message));
  data_ = map_range(fd, offset, length, path_for_message);
  size_ = length;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test, self-assignment would unmap the range and then keep pointing at it.
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace nuv
