/*
 * Computes MD5 digests with OpenSSL and returns them as hexadecimal text. The free functions each
 * create an Md5, feed it a string, a file or a range of a descriptor, and finish it once. Files
 * and ranges pass through one reused block of 1 MiB, and any OpenSSL failure becomes a
 * LocalIoError.
 */
#include "common/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/unique_fd.h"

namespace nuv {

namespace {

// Large enough that system calls cost little next to hashing.
constexpr std::size_t MD5_READ_BLOCK_BYTES = 1 << 20;

}  // namespace

void Md5::ContextFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

// A failed allocation and a failed start are reported alike, so a constructed object is ready for
// update().
Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1)
    throw LocalIoError("Unable to start an MD5 digest.");
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
    throw LocalIoError("Unable to update an MD5 digest.");
}

std::string Md5::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1)
    throw LocalIoError("Unable to finish an MD5 digest.");
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half comes first: byte 0xd4 becomes "d" and then "4", so the 16 bytes of an MD5
    // give 32 digits.
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  Md5 md5;
  md5.update(data);
  return md5.hex_digest();
}

std::string md5_of_file(const std::string& path) {
  const UniqueFd fd = open_file(path, O_RDONLY);
  Md5 md5;
  std::vector<char> block(MD5_READ_BLOCK_BYTES);
  for (;;) {
    const std::size_t n = read_all(fd.get(), block.data(), block.size(), path);
    md5.update(std::string_view(block.data(), n));
    // A block that is not full marks the end of the file. A file of exactly 1 MiB therefore takes
    // a second read of 0 bytes, which adds nothing to the digest.
    if (n < block.size()) return md5.hex_digest();
  }
}

std::string md5_of_range(int fd, std::int64_t offset, std::int64_t length, const std::string& path_for_message) {
  Md5 md5;
  std::vector<char> block(MD5_READ_BLOCK_BYTES);
  // read_range takes an end offset and not a length: offset 10 with length 5 reads [10, 15).
  read_range(fd, offset, offset + length, block, [&](std::string_view piece) { md5.update(piece); },
             path_for_message);
  return md5.hex_digest();
}

}  // namespace nuv
