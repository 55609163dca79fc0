#pragma once
// Read-only memory map of a whole file or of a range of it, unmapped when destroyed.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace nuv {

class MappedFile {
 public:
  // Maps the whole file; an empty file gives an empty view. Throws LocalIoError.
  explicit MappedFile(const std::string& path);
  // Maps `length` bytes from `offset` of an open descriptor; `offset` must be a multiple of the
  // page size (see page_size()). A zero length gives an empty view. Throws LocalIoError.
  MappedFile(int fd, off_t offset, std::size_t length, const std::string& path_for_message);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* data() const { return static_cast<const char*>(data_); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data(), size_}; }

  // The system's page size, the alignment that range offsets need.
  static std::size_t page_size();

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace nuv
