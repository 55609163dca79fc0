#pragma once
// The resume file of a run: the entries still to upload after a failed multipart upload,
// beside the manifest, so that a later run with the same manifest can continue.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"

namespace nuv::upload {

// "resume_{name}" beside the manifest: m.yml -> resume_m.yml, lists/m.yml -> lists/resume_m.yml.
std::string create_resume_path(const std::string& manifest_name);

class ResumeFile {
 public:
  // Held around each read-modify-write of the file, so that shards sharing one folder never
  // write over each other's records: an exclusive flock on "{path}.lock", which the holder
  // removes when done. Waits while another holds it.
  class Lock {
   public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&&) = default;
    ~Lock();

   private:
    friend class ResumeFile;
    explicit Lock(std::string path);
    std::string path_;
    UniqueFd fd_;
  };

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
  // Throws LocalIoError.
  [[nodiscard]] Lock lock() const;

 private:
  std::string path_;
};

}  // namespace nuv::upload
