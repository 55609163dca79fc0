#pragma once
// Whole-or-nothing file writes: the content goes to a temporary file beside the target and
// replaces the target by one rename on commit(); without commit() the target is untouched
// and the temporary file is removed.

#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace nuv {

class AtomicFile {
 public:
  // Creates "{folder of target}/{prefix}XXXXXX". Throws LocalIoError.
  AtomicFile(std::string target, const std::string& prefix);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Throws LocalIoError.
  void write(std::string_view data);
  // Forces the content to stable storage, closes, and renames onto the target. Throws LocalIoError.
  void commit();
  const std::string& temp_path() const { return temp_path_; }
  const std::string& target() const { return target_; }

 private:
  std::string target_;
  std::string temp_path_;
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace nuv
