#pragma once
// The program's error types. Every message is a finished sentence for the user.

#include <stdexcept>
#include <string>

namespace nuv {

// An expected, user-facing failure: the dispatcher shows the message alone after "ERROR: ".
class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const std::string& message) : std::runtime_error(message) {}
};

// The whole-file MD5 check failed or was impossible. Deliberately not a ClientError.
class MD5ValidationError : public std::runtime_error {
 public:
  explicit MD5ValidationError(const std::string& message) : std::runtime_error(message) {}
};

// Why a transfer failed; callers decide retries, summaries and exit status from this,
// never from message texts.
enum class FailureKind { refused, not_found, checksum, incomplete, transport, local_io, interrupted };

// "refused", "not found", "checksum", "incomplete", "transport", "local I/O", "interrupted".
const char* to_string(FailureKind kind);

// A failed transfer: its kind plus the finished message.
class TransferError : public std::runtime_error {
 public:
  TransferError(FailureKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
};

// A local file operation failed; the message already names the cause and the path.
class LocalIoError : public std::runtime_error {
 public:
  explicit LocalIoError(const std::string& message) : std::runtime_error(message) {}
};

// The user pressed Ctrl-C. Not a std::exception, so that handlers which record
// per-file failures with catch (const std::exception&) never swallow it.
struct Interrupted {};

}  // namespace nuv
