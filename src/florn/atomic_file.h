#pragma once
// Whole-or-nothing file writes: the content goes to a temporary file beside the target and
// replaces the target by one rename on commit(); without commit() the target is untouched.

#include <string>
#include <string_view>

namespace nuv::florn {

class AtomicFile {
 public:
  // Creates "{folder of target}/{prefix}XXXXXX". Throws std::runtime_error.
  AtomicFile(std::string target, const std::string& prefix);
  // Removes the temporary file unless it was committed.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view data);
  // Forces the content to stable storage, closes, and renames onto the target.
  void commit();
  const std::string& temp_path() const { return temp_path_; }

 private:
  std::string target_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace nuv::florn
