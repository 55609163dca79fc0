#include "upload/simple.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/service_text.h"
#include "common/unique_fd.h"
#include "log/progress.h"
#include "net/busy.h"

namespace nuv::upload {

Stream::Stream(int fd, log::ProgressBar* pbar, long long filesize) : fd_(fd), pbar_(pbar), filesize_(filesize) {}

size_t Stream::read(char* buffer, size_t max) {
  const long long left = filesize_ - sent_;
  if (left <= 0 || error_) return 0;
  const size_t want = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(max)));
  const ssize_t n = read_all_noexcept(fd_, buffer, want);
  if (n < 0) {
    error_ = std::strerror(errno);
    return 0;
  }
  if (n == 0 && left > 0) {
    error_ = "the file became shorter while it was being uploaded";
    shrunk_ = true;
  }
  sent_ += n;
  if (pbar_) pbar_->update(std::min<long long>(pbar_->value() + n, filesize_));
  return static_cast<size_t>(n);
}

SimpleUploader::SimpleUploader(const SubmissionApi& api) : api_(api) {}

void SimpleUploader::upload(const ResolvedFile& file) const {
  try {
    send(file.fd, file);
  } catch (const TransferError&) {
    throw;
  } catch (const LocalIoError& e) {
    throw TransferError(FailureKind::local_io, e.what());
  } catch (const std::exception& e) {
    throw TransferError(FailureKind::transport, e.what());
  }
}

net::Response SimpleUploader::put_once(int fd, const ResolvedFile& file, log::ProgressBar& bar) const {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw LocalIoError("Cannot read '" + file.path + "': " + std::strerror(errno));
  bar.update(0);
  Stream stream(fd, &bar, file.size);
  net::Request put = api_.request("PUT", file.target.url);
  long long handed = 0;
  put.body_reader = [&](char* buffer, size_t max) {
    const size_t n = stream.read(buffer, max);
    handed += static_cast<long long>(n);
    // Before the last bytes go: a body cut short is never stored.
    if (handed == file.size && n > 0) check_unchanged(file);
    return n;
  };
  put.body_length = file.size;
  auto read_failure = [&]() -> std::exception_ptr {
    if (stream.shrunk()) return std::make_exception_ptr(FileChanged(file.path, file.target.node_id));
    return std::make_exception_ptr(LocalIoError("Cannot read '" + file.path + "': " + *stream.error()));
  };
  net::Response response;
  try {
    response = net::perform(put);
  } catch (const std::exception&) {
    if (stream.error()) std::rethrow_exception(read_failure());
    throw;
  }
  if (stream.error()) std::rethrow_exception(read_failure());
  return response;
}

void SimpleUploader::send(int fd, const ResolvedFile& file) const {
  const net::Response dry_response =
      net::send_while_busy([&] { return net::perform(api_.request("PUT", file.target.url + "/_dry_run")); },
                          busy_note(file.target.url + "/_dry_run"));
  if (dry_response.status != 200)
    throw TransferError(kind_of_status(dry_response.status), "Can't upload: " + escape_service_text(dry_response.body));

  auto bar = log::get_file_transfer_pbar(file.path, file.size, "Uploading", log::path_label(file.path));
  // A busy service is asked again from the file's first byte.
  const net::Response response = net::send_while_busy([&] { return put_once(fd, file, *bar); }, busy_note(file.target.url));
  if (response.status != 200)
    throw TransferError(kind_of_status(response.status), "Upload failed " + escape_service_text(response.body));
  check_unchanged(file);
  bar->finish();
}

}  // namespace nuv::upload
