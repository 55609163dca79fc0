#include "download/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/path.h"

namespace nuv::download {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

ArchivePtr open_reader() {
  ArchivePtr a(archive_read_new());
  if (!a) throw ArchiveError("Unable to create an archive reader.");
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  return a;
}

std::string archive_failure(archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return what + ": " + (text ? text : "unknown archive error");
}

// Writes the member's data to `target`; false (and nothing on disk) when it holds more than
// `max_bytes`.
bool write_member(archive* a, const fs::path& target, archive_entry* entry, std::int64_t max_bytes) {
  // The header's size is checked first, so that a bomb is not even inflated onto the disk.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > max_bytes) return false;
  // A leftover file, link or anything else of that name is replaced, never followed.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      throw LocalIoError("Unable to unpack " + target.string() + ": a folder is in the way.");
    if (::unlink(target.c_str()) != 0)
      throw LocalIoError("Unable to replace " + target.string() + ": " + std::strerror(errno) + ".");
  }
  UniqueFd out = open_file(target.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  char buffer[64 * 1024];
  std::int64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) {
      out.reset();
      ::unlink(target.c_str());
      throw ArchiveError(archive_failure(a, "Unable to read the archive"));
    }
    if (n == 0) break;
    written += n;
    if (written > max_bytes) {
      out.reset();
      ::unlink(target.c_str());
      return false;
    }
    write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n)), target.string());
  }
  if (archive_entry_mtime_is_set(entry)) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = archive_entry_mtime(entry);
    times[1].tv_nsec = archive_entry_mtime_nsec(entry);
    // A file without its archive time is still the right file.
    (void)::futimens(out.get(), times);
  }
  out.close(target.string());
  return true;
}

// Creates each folder of `relative` below `base`; a link planted in place of one is refused,
// so no member lands outside `base`.
void make_real_folders(const fs::path& base, const fs::path& relative) {
  fs::create_directories(base);  // the user's own folder, which may well be a link
  fs::path folder = base;
  for (const auto& part : relative) make_real_folder((folder /= part).string());
}

}  // namespace

std::vector<ExtractedMember> extract_tar(const std::string& archive_path,
                                         const std::string& directory, const MemberFilter& plan) {
  ArchivePtr a = open_reader();
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    throw ArchiveError(archive_failure(a.get(), "Unable to open the archive " + archive_path));
  const fs::path base = directory.empty() ? fs::path(".") : fs::path(directory);
  std::vector<ExtractedMember> extracted;
  try {
    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN)
        throw ArchiveError(archive_failure(a.get(), "Unable to read the archive " + archive_path));
      const char* raw = archive_entry_pathname(entry);
      const std::string name = raw ? raw : "";
      const bool is_file = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
      if (!is_file) continue;  // links, devices, fifos, folders
      auto wanted = plan(name);
      if (!wanted) continue;
      auto relative = normalise_relative_path(wanted->path);
      if (!relative) continue;
      const fs::path target = base / *relative;
      make_real_folders(base, fs::path(*relative).parent_path());
      const bool kept = write_member(a.get(), target, entry, wanted->max_bytes);
      extracted.push_back({name, wanted->path, !kept});
    }
  } catch (const ArchiveError&) {
    // Nothing of an archive that cannot be read is trusted.
    std::error_code ignored;
    for (const auto& m : extracted)
      if (!m.too_long) fs::remove(base / *normalise_relative_path(m.path), ignored);
    throw;
  }
  return extracted;
}

std::optional<std::string> read_tar_member(std::string_view data, const std::string& name,
                                           std::int64_t max_bytes) {
  auto too_long = [&] {
    return ArchiveError("The member " + name + " of the archive holds more than " +
                        std::to_string(max_bytes) + " bytes, the most that is unpacked from it");
  };
  ArchivePtr a = open_reader();
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    throw ArchiveError(archive_failure(a.get(), "Unable to open the archive"));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r < ARCHIVE_WARN) throw ArchiveError(archive_failure(a.get(), "Unable to read the archive"));
    const char* raw = archive_entry_pathname(entry);
    if (!raw || name != raw || archive_entry_filetype(entry) != AE_IFREG) continue;
    // The header's size first, so that a bomb is not even inflated.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > max_bytes) throw too_long();
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) throw ArchiveError(archive_failure(a.get(), "Unable to read the archive"));
      if (n == 0) break;
      if (static_cast<std::int64_t>(content.size()) + n > max_bytes) throw too_long();
      content.append(buffer, static_cast<size_t>(n));
    }
    return content;
  }
}

}  // namespace nuv::download
