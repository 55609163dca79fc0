/*
 * Checks the contents of mapped files and ranges, the empty view, the errors for a bad offset and
 * a missing file, and what a move leaves behind.
 */
#include "common/mapped_file.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/file_io.h"
#include "temp_dir_fixture.h"

namespace nuv {
namespace {

class MappedFileTest : public TempDirTest {};

TEST_F(MappedFileTest, MapsWholeFilesIncludingEmptyOnes) {
  const MappedFile text(temp_.write("t", "some bytes"));
  EXPECT_EQ(text.view(), "some bytes");
  const MappedFile empty(temp_.write("e", ""));
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.view().empty());
}

TEST_F(MappedFileTest, MapsAPageAlignedRange) {
  const std::size_t page = MappedFile::page_size();
  // One page of "a" and then one of "b": a map that ignored its offset would show the wrong
  // letter.
  std::string content(page, 'a');
  content += std::string(page, 'b');
  const std::string path = temp_.write("r", content);
  const UniqueFd fd = open_file(path, O_RDONLY);
  const MappedFile second(fd.get(), static_cast<off_t>(page), 10, path);
  EXPECT_EQ(second.view(), std::string(10, 'b'));
  // Offset 1 lies inside the file but is no multiple of the page size.
  EXPECT_THROW(MappedFile(fd.get(), 1, 10, path), LocalIoError);
}

TEST_F(MappedFileTest, MovingHandsOverTheMap) {
  MappedFile a(temp_.write("m", "moved"));
  MappedFile b = std::move(a);
  // The source must be empty after the move, or both destructors would unmap the same range.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.view(), "moved");
  a = std::move(b);
  EXPECT_EQ(a.view(), "moved");
}

TEST_F(MappedFileTest, MissingFileIsALocalIoError) {
  EXPECT_THROW(MappedFile(temp_.file("missing")), LocalIoError);
}

}  // namespace
}  // namespace nuv
