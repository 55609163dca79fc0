#pragma once
// The simple upload: a dry run, then the whole file in one streamed PUT.

#include <optional>
#include <string>

#include "upload/resolver.h"
#include "upload/submission.h"

namespace nuv::log {
class ProgressBar;
}

namespace nuv::upload {

// An open file as a streamed request body that moves a progress bar as it is read.
class Stream {
 public:
  Stream(int fd, log::ProgressBar* pbar, long long filesize);
  // Up to `max` bytes into `buffer`; never more than `filesize` in all. 0 at the end or on a
  // read error (see error()): the HTTP layer calls this from C and cannot take an exception.
  size_t read(char* buffer, size_t max);
  // The read error, if one ended the body early.
  const std::optional<std::string>& error() const { return error_; }
  // The file ended before `filesize` bytes.
  bool shrunk() const { return shrunk_; }

 private:
  int fd_;
  log::ProgressBar* pbar_;
  long long filesize_;
  long long sent_ = 0;
  std::optional<std::string> error_;
  bool shrunk_ = false;
};

class SimpleUploader {
 public:
  explicit SimpleUploader(const SubmissionApi& api);

  // Sends the open file (`file.fd`). Every failure throws TransferError: the answer's kind
  // (kind_of_status), with the finished message, when the service said no; FileChanged when
  // the file is not what it was when opened (found before its last byte goes, so the service
  // never takes the body whole); otherwise the cause's kind and message.
  void upload(const ResolvedFile& file) const;

 private:
  void send(int fd, const ResolvedFile& file) const;
  // One PUT of the whole file, read from its first byte.
  net::Response put_once(int fd, const ResolvedFile& file, log::ProgressBar& bar) const;

  const SubmissionApi& api_;
};

}  // namespace nuv::upload
