/*
 * Both public calls turn a file into the list of names it needs and pass it to claim(), which
 * accepts or refuses the list as a whole against the names taken by earlier calls.
 */
#include "download/folder_names.h"

#include "engine/const.h"

namespace nuv::download {

// Tests every claim before storing any, so a refusal leaves the map as it was.
std::optional<NameClash> FolderNames::claim(const std::vector<Claim>& claims) {
  for (const auto& c : claims) {
    auto it = taken_.find(c.name);
    if (it != taken_.end() && !(it->second.shared && c.shared))
      return NameClash{c.name, c.holder, it->second.holder};
  }
  // emplace() keeps an entry that exists, so the shared state folder stays recorded under its
  // first claim.
  for (const auto& c : claims) taken_.emplace(c.name, c);
  return std::nullopt;
}

std::optional<NameClash> FolderNames::claim_engine_file(const std::string& name,
                                                        const std::string& holder) {
  const std::string state_folder = engine::STATE_FOLDER;
  std::vector<Claim> claims{{name, holder}, {name + ".partial", "the partial file of " + holder}};
  if (name == state_folder) {
    // Its state cannot go into a folder of its own name: it lies beside it.
    claims.push_back({name + ".florn", "the download state of " + holder});
    claims.push_back({name + ".florn-journal", "the download state of " + holder});
  } else {
    claims.push_back({state_folder, "the folder of download states", true});
  }
  return claim(claims);
}

std::optional<NameClash> FolderNames::claim_file(const std::string& name, const std::string& holder) {
  return claim({{name, holder}});
}

}  // namespace nuv::download
