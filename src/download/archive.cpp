#include "download/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace nuv::download {

namespace fs = std::filesystem;

std::optional<std::string> safe_member_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

ArchivePtr open_reader() {
  ArchivePtr a(archive_read_new());
  if (!a) throw std::runtime_error("Unable to create an archive reader.");
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  return a;
}

std::string archive_failure(archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return what + ": " + (text ? text : "unknown archive error");
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_member(archive* a, const fs::path& target, archive_entry* entry) {
  // A leftover file, link or anything else of that name is replaced, never followed.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      throw std::runtime_error("Unable to unpack " + target.string() + ": a folder is in the way");
    if (::unlink(target.c_str()) != 0)
      throw std::runtime_error("Unable to replace " + target.string() + ": " + std::strerror(errno));
  }
  Fd out;
  out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out.fd < 0)
    throw std::runtime_error("Unable to write " + target.string() + ": " + std::strerror(errno));
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) throw std::runtime_error(archive_failure(a, "Unable to read the archive"));
    if (n == 0) break;
    const char* p = buffer;
    while (n > 0) {
      ssize_t w = ::write(out.fd, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("Unable to write " + target.string() + ": " + std::strerror(errno));
      }
      p += w;
      n -= w;
    }
  }
  if (archive_entry_mtime_is_set(entry)) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = archive_entry_mtime(entry);
    times[1].tv_nsec = archive_entry_mtime_nsec(entry);
    ::futimens(out.fd, times);
  }
  if (::close(out.fd) != 0) {
    out.fd = -1;
    throw std::runtime_error("Unable to write " + target.string() + ": " + std::strerror(errno));
  }
  out.fd = -1;
}

}  // namespace

std::vector<ExtractedMember> extract_tar(const std::string& archive_path,
                                         const std::string& directory,
                                         const std::vector<std::string>& skip) {
  ArchivePtr a = open_reader();
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    throw std::runtime_error(archive_failure(a.get(), "Unable to open the archive " + archive_path));
  const fs::path base = directory.empty() ? fs::path(".") : fs::path(directory);
  std::vector<ExtractedMember> extracted;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN)
      throw std::runtime_error(archive_failure(a.get(), "Unable to read the archive " + archive_path));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || s == name;
    if (skipped) continue;
    const auto type = archive_entry_filetype(entry);
    const bool is_dir = type == AE_IFDIR;
    const bool is_file = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    if (!is_dir && !is_file) continue;  // links, devices, fifos
    auto relative = safe_member_path(name);
    if (!relative) continue;
    const fs::path target = base / *relative;
    if (is_dir) {
      fs::create_directories(target);
    } else {
      fs::create_directories(target.parent_path());
      write_member(a.get(), target, entry);
    }
    extracted.push_back({name, is_dir});
  }
  return extracted;
}

std::optional<std::string> read_tar_member(std::string_view data, const std::string& name) {
  ArchivePtr a = open_reader();
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    throw std::runtime_error(archive_failure(a.get(), "Unable to open the archive"));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r < ARCHIVE_WARN) throw std::runtime_error(archive_failure(a.get(), "Unable to read the archive"));
    const char* raw = archive_entry_pathname(entry);
    if (!raw || name != raw || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) throw std::runtime_error(archive_failure(a.get(), "Unable to read the archive"));
      if (n == 0) break;
      content.append(buffer, static_cast<size_t>(n));
    }
    return content;
  }
}

namespace {

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  MdCtx() {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1)
      throw std::runtime_error("Unable to start an MD5 digest.");
  }
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += HEX[digest[i] >> 4];
      out += HEX[digest[i] & 15];
    }
    return out;
  }
};

}  // namespace

std::string md5_hex(std::string_view data) {
  MdCtx md;
  md.update(data.data(), data.size());
  return md.hex();
}

std::string md5_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Unable to read " + path + ": " + std::strerror(errno));
  MdCtx md;
  char buffer[64 * 1024];
  while (in) {
    in.read(buffer, sizeof buffer);
    md.update(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error("Unable to read " + path);
  return md.hex();
}

}  // namespace nuv::download
