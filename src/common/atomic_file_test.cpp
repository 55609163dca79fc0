#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "temp_dir_fixture.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AtomicFileWrite : public TempDirTest {};

TEST_F(AtomicFileWrite, UncommittedWriteLeavesTargetUnchanged) {
  const std::string target = temp_.write("state", "old");
  std::string temp;
  {
    AtomicFile file(target, ".state.");
    temp = file.temp_path();
    // Sharing the target's folder keeps the later rename within one filesystem.
    EXPECT_EQ(fs::path(temp).parent_path(), temp_.path());
    file.write("new content");
  }
  // The inner scope has ended, so the destructor has already run.
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(AtomicFileWrite, CommitReplacesTargetWhole) {
  const std::string target = temp_.write("state", "old");
  AtomicFile file(target, ".state.");
  file.write("new ");
  file.write("content");
  file.commit();
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_FALSE(fs::exists(file.temp_path()));
  // A single entry means that the target alone remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileWrite, TheFileTakesTheModeTheUmaskGives) {
  const std::pair<mode_t, fs::perms> cases[] = {{022, static_cast<fs::perms>(0644)},
                                                {077, static_cast<fs::perms>(0600)},
                                                {002, static_cast<fs::perms>(0664)}};
  for (const auto& [mask, want] : cases) {
    const mode_t saved = ::umask(mask);
    const std::string target = temp_.file("state" + std::to_string(mask));
    AtomicFile file(target, ".state.");
    file.write("x");
    file.commit();
    ::umask(saved);
    EXPECT_EQ(fs::status(target).permissions(), want) << std::oct << mask;
  }
}

TEST_F(AtomicFileWrite, MissingFolderIsALocalIoError) {
  EXPECT_THROW(AtomicFile(temp_.file("no/such/file"), ".x."), LocalIoError);
}

}  // namespace
}  // namespace nuv
