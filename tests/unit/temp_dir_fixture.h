#pragma once
// A unique folder under the system's temporary folder for a unit test, removed with all its
// content when the owner goes away. Header-only; for tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "common/errors.h"

namespace nuv {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw LocalIoError("Unable to create " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // A test may have taken rights away from the folder itself.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder, as text.
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  // Writes `content` to `name` (created or replaced) and returns its path.
  std::string write(std::string_view name, std::string_view content) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A gtest fixture owning one TempDir per test.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir temp_;
};

}  // namespace nuv
