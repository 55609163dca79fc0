// The simple upload: a dry run, then the whole file in one streamed PUT.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "log/log.h"
#include "log/progress.h"
#include "upload/client.h"

namespace nuv::upload {

namespace {

log::Logger& logger() { return log::get_logger("upload-client"); }

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

Stream::Stream(int fd, log::ProgressBar* pbar, long long filesize) : fd_(fd), pbar_(pbar), filesize_(filesize) {}

size_t Stream::read(char* buffer, size_t max) {
  const long long left = filesize_ - sent_;
  if (left <= 0 || error_) return 0;
  const size_t want = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(max)));
  ssize_t n;
  do {
    n = ::read(fd_, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = std::strerror(errno);
    return 0;
  }
  if (n == 0 && left > 0) error_ = "the file became shorter while it was being uploaded";
  sent_ += n;
  if (pbar_) pbar_->update(std::min<long long>(pbar_->value() + n, filesize_));
  return static_cast<size_t>(n);
}

void NUVUploadClient::_upload() {
  Fd file(::open(file_path->c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0)
    throw std::system_error(errno, std::generic_category(), "Cannot open '" + *file_path + "'");
  try {
    net::Request dry = request("PUT", *url + "/_dry_run");
    const net::Response dry_response = net::perform(dry);
    if (dry_response.status != 200) {
      NUV_ERROR(logger(), "Can't upload: " + printable(dry_response.body));
      return;
    }

    auto bar = log::get_file_transfer_pbar(*file_path, *file_size, "Uploading", log::path_label(*file_path));
    Stream stream(file.fd, bar.get(), *file_size);
    net::Request put = request("PUT", *url);
    put.body_reader = [&stream](char* buffer, size_t max) { return stream.read(buffer, max); };
    put.body_length = *file_size;
    net::Response response;
    try {
      response = net::perform(put);
    } catch (const std::exception&) {
      if (stream.error()) throw std::runtime_error("Cannot read '" + *file_path + "': " + *stream.error());
      throw;
    }
    if (stream.error()) throw std::runtime_error("Cannot read '" + *file_path + "': " + *stream.error());
    if (response.status != 200) {
      NUV_ERROR(logger(), "Upload failed " + printable(response.body));
      return;
    }
    bar->finish();
    cleanup();
    NUV_INFO(logger(), "Upload finished for file " + *node_id);
  } catch (const std::exception& e) {
    NUV_ERROR(logger(), e.what());
    NUV_ERROR(logger(), "Upload failed " + std::string(e.what()));
  }
}

void NUVUploadClient::cleanup() {
  struct stat st {};
  if (::stat(resume_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::unlink(resume_path.c_str()) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "Cannot remove " + resume_path);
  }
}

}  // namespace nuv::upload
