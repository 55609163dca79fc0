#pragma once
// How one requested file of a run ended, on the download and the upload side alike: the
// commands decide retries, summaries, exit status and the run report from these alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace nuv {

struct FileOutcome {
  std::string id;
  std::string name;  // the file's name, as saved or as sent
  std::string path;  // where it is (or was to be) on this machine
  std::string url;   // with its scheme, as fetched (the engine's key for a file)
  std::int64_t bytes = 0;
  bool md5_verified = false;
  // What was held against what, for the run report: "part MD5s", "object ETag", "file unchanged".
  std::vector<std::string> checked;
  int attempts = 0;
  double seconds = 0;
  // Not fetched: a file of the service's size and MD5 was already in place.
  bool already_present = false;
  std::optional<FailureKind> failure;
  std::string message;  // the finished message of a failure
  // A side file (related file, annotations): the id of the file it belongs to.
  std::string side_of;
  // The side files of this file that failed; the file's own outcome stands regardless.
  std::vector<FileOutcome> failed_side_files;

  bool done() const { return !failure; }
};

}  // namespace nuv
