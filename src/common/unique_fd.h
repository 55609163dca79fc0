#pragma once
// Sole owner of a file descriptor: closes it when destroyed, moves but never copies.

#include <string>
#include <utility>

namespace nuv {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (errors ignored) and takes `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports a failed close, which on some file systems is the first sign of a
  // lost write. Throws LocalIoError ("{strerror}: '{path}'"); the descriptor is gone either way.
  void close(const std::string& path_for_message);

 private:
  int fd_ = -1;
};

}  // namespace nuv
