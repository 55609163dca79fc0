#pragma once
// The resume file of a run: the entries still to upload after a failed multipart upload,
// beside the manifest, so that a later run with the same manifest can continue.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuv::upload {

// "resume_{name}" beside the manifest: m.yml -> resume_m.yml, lists/m.yml -> lists/resume_m.yml.
std::string create_resume_path(const std::string& manifest_name);

class ResumeFile {
 public:
  explicit ResumeFile(const std::string& manifest_name);

  const std::string& path() const { return path_; }
  // A regular file is at the path.
  bool exists() const;
  // The entries it holds, validated as a resume file. Throws ValidationError, LocalIoError,
  // or the YAML reader's error.
  std::vector<nlohmann::json> load() const;
  // Writes {files: entries} whole or not at all. Throws LocalIoError.
  void save(const std::vector<nlohmann::json>& entries) const;
  // Removes it if it exists. Throws LocalIoError.
  void remove() const;

 private:
  std::string path_;
};

}  // namespace nuv::upload
