// Group archives as the service sends them: unpacked into a fresh folder, where only regular
// files within their bound and folders may appear, and nothing may land beside it; and one
// member read in memory, as annotation archives are.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "check.h"
#include "common/path.h"
#include "download/archive.h"

namespace fs = std::filesystem;
using namespace nuv::download;

namespace {

// One scratch folder per process: the archive beside an "out" folder it is unpacked into.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "nuv-tar-fuzz.XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    std::atexit([] { std::error_code ec; fs::remove_all(scratch(), ec); });
    return fs::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // A member is never handed back past its bound, whatever its header says.
  constexpr std::int64_t BOUND = 4096;
  try {
    const auto member = read_tar_member(bytes, "annotations.txt", BOUND);
    FUZZ_CHECK(!member || static_cast<std::int64_t>(member->size()) <= BOUND);
  } catch (const std::exception&) {
  }

  const fs::path archive = scratch() / "group.tar";
  const fs::path out = scratch() / "out";
  fs::remove_all(out);
  fs::create_directory(out);
  std::ofstream(archive, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  // The worst plan a caller could make: every member where its own name says, "../" and all.
  constexpr std::int64_t MAX_BYTES = 64;
  const MemberFilter plan = [](const std::string& name) -> std::optional<MemberPlan> {
    if (name == "MANIFEST.txt") return std::nullopt;
    return MemberPlan{name, MAX_BYTES};
  };
  std::vector<ExtractedMember> members;
  bool unreadable = false;
  try {
    members = extract_tar(archive.string(), out.string(), plan);
  } catch (const ArchiveError&) {
    unreadable = true;
  } catch (const std::exception&) {  // a member in the way of another
  }

  // Nothing beside the folder, and inside it nothing but folders and regular files within
  // their bound; none at all once the archive proved unreadable.
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(scratch())) {
    (void)entry;
    ++beside;
  }
  FUZZ_CHECK(beside == 2);
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    const auto status = entry.symlink_status();
    FUZZ_CHECK(fs::is_directory(status) || fs::is_regular_file(status));
    if (fs::is_regular_file(status)) {
      FUZZ_CHECK(!unreadable);
      FUZZ_CHECK(static_cast<std::int64_t>(fs::file_size(entry.path())) <= MAX_BYTES);
    }
  }
  for (const auto& member : members) {
    FUZZ_CHECK(member.name != "MANIFEST.txt");
    if (member.too_long) continue;
    const auto relative = nuv::normalise_relative_path(member.path);
    FUZZ_CHECK(relative.has_value());
    FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(out / *relative)));
  }
  return 0;
}
