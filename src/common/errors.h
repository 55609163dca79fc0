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
// never from message texts. Each kind means the same on the download and the upload side:
//   refused      the service answered 403: final, another attempt cannot help
//   not_found    the service answered 404, or has no record of the file
//   rejected     the service answered another error status: worth another attempt
//   checksum     the bytes arrived but their MD5 differs from the service's
//   incomplete   some bytes or parts never arrived
//   busy         the service kept answering that it is busy (429, 502, 503, 504)
//   transport    no usable answer: connection, TLS, timeout, a malformed or hostile answer
//   local_io     a local file, folder or library call failed
//   no_space     the file system has no room for the file: final until space is freed
//   in_use       another client is downloading the same file: final for this run
//   interrupted  the user stopped the run
enum class FailureKind { refused, not_found, rejected, checksum, incomplete, busy, transport, local_io, no_space, in_use, interrupted, changed };

// "refused", "not found", "rejected", "checksum", "incomplete", "busy", "transport", "local I/O",
// "no space", "in use", "interrupted", "changed" (a local file changed while it was sent).
const char* to_string(FailureKind kind);

// True for the kinds that another attempt in this run cannot mend.
bool is_final(FailureKind kind);

// The kind of an HTTP error status (400-599), the one mapping used on both sides.
FailureKind kind_of_status(long status);

// True for the kinds that mean the service answered with an error status.
bool is_service_answer(FailureKind kind);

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
