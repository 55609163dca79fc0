#pragma once
// The names one file's folder holds while the file is downloaded with its related files and
// annotations. Each name belongs to one of them, so that no file of the download replaces
// another: a related file named like the file itself, its partial file, the state folder or
// another related file is caught before anything is written for it.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuv::download {

// A name that two files of a download would both take.
struct NameClash {
  std::string name;
  std::string mine;    // what the refused claim wanted it for ("the related file r1")
  std::string theirs;  // what already holds it ("the file b1")
};

class FolderNames {
 public:
  // A file fetched through the engine, described by `holder` ("the related file r1"): its
  // name, its partial file's and its download state's (in the state folder, which such files
  // share, or beside it for a file named like that folder). When any of these is taken,
  // nothing is claimed and the clash is returned.
  std::optional<NameClash> claim_engine_file(const std::string& name, const std::string& holder);
  // A file written whole under `name`.
  std::optional<NameClash> claim_file(const std::string& name, const std::string& holder);

 private:
  struct Claim {
    std::string name;
    std::string holder;
    bool shared = false;  // the state folder, which every file fetched through the engine uses
  };
  std::optional<NameClash> claim(const std::vector<Claim>& claims);

  std::map<std::string, Claim> taken_;
};

}  // namespace nuv::download
