/*
 * Compares digests with known values, then uses md5_hex on text in memory as the yardstick for
 * files and ranges. The contents are larger than the 1 MiB read block, so the results depend on
 * blocks being joined correctly.
 */
#include "common/md5.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/file_io.h"
#include "temp_dir_fixture.h"

namespace nuv {
namespace {

TEST(Md5Digest, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& [data, digest] : cases) EXPECT_EQ(md5_hex(data), digest) << data;
}

TEST(Md5Digest, StreamingEqualsWhole) {
  Md5 md5;
  md5.update("The quick brown ");
  // An empty piece between two others must leave the digest unchanged.
  md5.update("");
  md5.update("fox jumps over the lazy dog");
  EXPECT_EQ(md5.hex_digest(), "9e107d9d372bb6826bd81d3542a419d6");
}

class Md5OfFile : public TempDirTest {};

TEST_F(Md5OfFile, FileDigestSpansSeveralBlocks) {
  std::string content;
  // Just over 3 MiB, so the file takes three full blocks and a short one. Running numbers make the
  // blocks differ, so a repeated or swapped block changes the digest.
  for (int i = 0; content.size() < (3u << 20) + 7; ++i) content += std::to_string(i) + ",";
  EXPECT_EQ(md5_of_file(temp_.write("big", content)), md5_hex(content));
  EXPECT_EQ(md5_of_file(temp_.write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_THROW(md5_of_file(temp_.file("missing")), LocalIoError);
}

TEST_F(Md5OfFile, RangeDigestIsTheDigestOfThoseBytes) {
  std::string content;
  for (int i = 0; content.size() < (2u << 20) + 11; ++i) content += std::to_string(i) + ";";
  const std::string path = temp_.write("f", content);
  const UniqueFd fd = open_file(path, O_RDONLY);
  // In turn: nothing at all, a few bytes, a range from an odd offset that is 3 bytes longer than
  // one block, and the whole file of more than two blocks.
  const std::pair<std::int64_t, std::int64_t> ranges[] = {{0, 0}, {0, 10}, {5, (1 << 20) + 3},
                                                         {0, static_cast<std::int64_t>(content.size())}};
  for (const auto& [offset, length] : ranges)
    EXPECT_EQ(md5_of_range(fd.get(), offset, length, path),
              md5_hex(content.substr(static_cast<size_t>(offset), static_cast<size_t>(length))))
        << offset << "+" << length;
  // The full length counted from offset 10 ends 10 bytes past the end of the file.
  EXPECT_THROW(md5_of_range(fd.get(), 10, static_cast<std::int64_t>(content.size()), path), LocalIoError);
}

}  // namespace
}  // namespace nuv
