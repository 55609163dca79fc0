#include "upload/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/mapped_file.h"

namespace nuv::upload {
namespace {

TEST(PartSize, PageAligned) {
  struct Case {
    long long requested, page, expected;
  };
  const Case cases[] = {
      {1073741824, 4096, 1073745920},  // already aligned: one page more
      {5242880, 4096, 5246976},        {0, 4096, 5246976},
      {-7, 4096, 5246976},             {1, 4096, 5246976},
      {67108864 + 1, 4096, 67112960},  {67108863, 4096, 67108864},
      {5242880, 65536, 5308416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const long long size = aligned_part_size(c.requested, c.page);
    EXPECT_EQ(size, c.expected);
    EXPECT_EQ(size % c.page, 0);
    EXPECT_GT(size, std::max(c.requested, MIN_PARTSIZE));
  }
  const auto page = MappedFile::page_size();
  EXPECT_EQ(page & (page - 1), 0u);  // a power of two
}

}  // namespace
}  // namespace nuv::upload
