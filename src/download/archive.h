#pragma once
// Safe unpacking of group archives, and reading one member of an archive in memory.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv::download {

struct ExtractedMember {
  std::string name;  // as in the archive
  bool is_directory;
};

// Unpacks a tar archive (plain or compressed, detected by the reader) into `directory`,
// skipping the members named in `skip`. Only regular files and folders are unpacked: links,
// devices and members that would leave `directory` are neither written nor listed. Existing
// files are replaced; modification times come from the archive. Throws on an unreadable
// archive, LocalIoError for a file that cannot be written.
std::vector<ExtractedMember> extract_tar(const std::string& archive_path,
                                         const std::string& directory,
                                         const std::vector<std::string>& skip = {});

// The content of the member named exactly `name` of a tar archive held in memory, if any.
std::optional<std::string> read_tar_member(std::string_view archive, const std::string& name);

}  // namespace nuv::download
