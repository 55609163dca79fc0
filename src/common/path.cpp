/*
 * Rewrites paths as text without checking whether they exist. Only expand_home looks beyond its
 * arguments, to the environment and the user database.
 */
#include "common/path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/strings.h"

namespace nuv {

std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, and the user database is asked instead. If that has no folder
  // either, the path comes back unchanged.
  if (!home || !*home) {
    const passwd* entry = ::getpwuid(::getuid());
    home = entry ? entry->pw_dir : nullptr;
  }
  if (!home || !*home) return path;
  return std::string(home) + path.substr(1);
}

std::string join_path(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

std::string last_path_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") return {};
  return std::string(last);
}

std::optional<std::string> normalise_relative_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // A trailing slash leaves pos equal to the size, which gives one empty part that is skipped;
  // after the last part pos is size + 1 and the loop ends.
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Checked at each step, not at the end: "a/../../b" removes "a" and then finds nothing left
      // to remove.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, "/");
}

std::string without_control_characters(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Where char is signed, UTF-8 bytes such as 0xc3 would be negative, pass as below 0x20 and be
    // replaced.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '_';
  }
  return out;
}

}  // namespace nuv
