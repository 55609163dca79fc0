#include "engine/prefix_hasher.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir_fixture.h"

namespace nuv::engine {
namespace {

class PrefixHasherTest : public TempDirTest {
 protected:
  // Longer than one mapping window, and not a whole number of pages.
  static std::string data_of(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return out;
  }
  std::string write(const std::string& data) {
    std::string path = (temp_.path() / "f.partial").string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
};

TEST_F(PrefixHasherTest, DigestOfTheWholeFileHandedOnInSteps) {
  const std::string data = data_of((130u << 20) + 12345);
  const std::string path = write(data);
  const auto size = static_cast<std::int64_t>(data.size());
  // From the first byte, and continuing a digest of the bytes an earlier check already read
  // (an offset inside a page, so the mapping must start before it).
  for (std::int64_t from : {std::int64_t{0}, std::int64_t{(1 << 20) + 777}}) {
    SCOPED_TRACE(from);
    auto digest = std::make_unique<Md5>();
    digest->update(std::string_view(data).substr(0, static_cast<size_t>(from)));
    PrefixHasher hasher(path, size, std::move(digest), from);
    for (std::int64_t end = from; end < size; end += 7 << 20) hasher.advance_to(end);
    const auto result = hasher.finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->md5sum, md5_hex(data));
    EXPECT_EQ(hasher.hashed(), size);
    EXPECT_EQ(result->file, *file_identity(path));
  }
}

TEST_F(PrefixHasherTest, FileThatCannotBeReadGivesNoDigest) {
  PrefixHasher hasher((temp_.path() / "missing").string(), 100, std::make_unique<Md5>(), 0);
  hasher.advance_to(50);
  EXPECT_FALSE(hasher.finish());
}

}  // namespace
}  // namespace nuv::engine
