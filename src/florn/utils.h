#pragma once
// Stateless file helpers of the engine.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace nuv::florn {

class DownloadStream;

// An operating-system failure whose message is already complete.
class OSError : public std::runtime_error {
 public:
  explicit OSError(const std::string& message) : std::runtime_error(message) {}
};

// Writes `data` at `offset` into an existing file (neither created nor truncated).
void write_offset(const std::string& path, std::string_view data, std::int64_t offset);
// Leaves a regular file of exactly `length` bytes alone; otherwise creates or truncates it to
// `length` bytes (sparse where possible).
void set_file_length(const std::string& path, std::int64_t length);
// "directory", "character device", "block device", "regular", "fifo", "socket" or "unknown";
// throws "Unable to get file type: {cause}".
std::string get_file_type(const std::string& path);
bool check_file_existence_and_size(const std::string& path, std::int64_t size);

// Incremental MD5 (OpenSSL EVP), as 32 lowercase hexadecimal digits at the end.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view data);
  std::string hexdigest();

 private:
  ::evp_md_ctx_st* ctx_;
};

std::string md5sum(std::string_view block);
std::string md5sum_whole_file(const std::string& path);
// Whole-file check of a stream's file; throws MD5ValidationError.
void validate_file_md5sum(const DownloadStream& stream, const std::string& file_path);

// Renames "x.partial" to "x"; throws "Unable to remove partial extension: {error}".
void remove_partial_extension(const std::string& path);

}  // namespace nuv::florn
