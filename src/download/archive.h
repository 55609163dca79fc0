#pragma once
// Safe unpacking of group archives, and reading one member of an archive in memory.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuv::download {

// The archive cannot be read: not an archive, cut short, or broken compression.
class ArchiveError : public std::runtime_error {
 public:
  explicit ArchiveError(const std::string& message) : std::runtime_error(message) {}
};

// Where one regular member goes, relative to the target folder, and the most bytes it may
// hold there.
struct MemberPlan {
  std::string path;
  std::int64_t max_bytes = 0;
};
// Asked once for each regular member (links, devices, folders are never unpacked), with the
// member's name as in the archive; nothing: the member is not written.
using MemberFilter = std::function<std::optional<MemberPlan>(const std::string& name)>;

struct ExtractedMember {
  std::string name;  // as in the archive
  std::string path;  // as planned
  // The member holds more than its plan allows; nothing of it is on disk.
  bool too_long = false;
};

// Unpacks the planned members of a tar archive (plain or compressed, detected by the reader)
// into `directory`. A plan whose path would leave `directory` is not followed. Existing files
// are replaced, never followed; modification times come from the archive. Throws ArchiveError
// for an archive that cannot be read (then every file it wrote is removed again), LocalIoError
// for a file that cannot be written.
std::vector<ExtractedMember> extract_tar(const std::string& archive_path,
                                         const std::string& directory, const MemberFilter& plan);

// The content of the member named exactly `name` of a tar archive held in memory, if any.
// Throws ArchiveError for an archive that cannot be read, and for a member that unpacks to
// more than `max_bytes`, before more than that is held.
std::optional<std::string> read_tar_member(std::string_view archive, const std::string& name,
                                           std::int64_t max_bytes);

}  // namespace nuv::download
