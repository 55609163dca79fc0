#pragma once
// Safe unpacking of group archives and the MD5 of unpacked files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv::download {

// The member path made relative and free of "." and ".." parts, or nothing when the member
// is absolute or would lead outside the folder it is unpacked into.
std::optional<std::string> safe_member_path(std::string_view name);

struct ExtractedMember {
  std::string name;  // as in the archive
  bool is_directory;
};

// Unpacks a tar archive (plain or compressed, detected by the reader) into `directory`,
// skipping the members named in `skip`. Only regular files and folders are unpacked: links,
// devices and members that would leave `directory` are neither written nor listed. Existing
// files are replaced; modification times come from the archive. Throws on an unreadable
// archive or a file that cannot be written.
std::vector<ExtractedMember> extract_tar(const std::string& archive_path,
                                         const std::string& directory,
                                         const std::vector<std::string>& skip = {});

// The content of the member named exactly `name` of a tar archive held in memory, if any.
std::optional<std::string> read_tar_member(std::string_view archive, const std::string& name);

// MD5 as 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view data);
std::string md5_file(const std::string& path);

}  // namespace nuv::download
