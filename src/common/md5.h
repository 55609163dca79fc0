#pragma once
// MD5 digests as 32 lowercase hexadecimal digits (OpenSSL EVP underneath).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace nuv {

// Streaming digest: feed pieces with update(), read the result once with hex_digest().
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::string_view data);
  // Finishes the digest; the object must not be updated afterwards.
  std::string hex_digest();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> ctx_;
};

std::string md5_hex(std::string_view data);
// Reads the file in blocks, so memory stays bounded whatever its size. Throws LocalIoError.
std::string md5_of_file(const std::string& path);
// The MD5 of bytes [offset, offset + length) of `fd`, read in blocks. Throws LocalIoError, also
// when the file ends first.
std::string md5_of_range(int fd, std::int64_t offset, std::int64_t length, const std::string& path_for_message);

}  // namespace nuv
