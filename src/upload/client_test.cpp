#include "upload/client.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(page_size() & (page_size() - 1), 0);  // a power of two
}

TEST(Backoff, DrawnFromHalfToFullCap) {
  struct Case {
    int tries;
    double cap;
  };
  const Case cases[] = {{10, 1}, {9, 2}, {5, 32}, {4, 60}, {0, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tries);
    EXPECT_DOUBLE_EQ(get_sleep_time(c.tries, 0.0), c.cap / 2);
    EXPECT_DOUBLE_EQ(get_sleep_time(c.tries, 0.5), c.cap * 0.75);
    EXPECT_LT(get_sleep_time(c.tries, 0.999999), c.cap);
  }
  for (int i = 0; i < 50; ++i) {
    const double t = get_sleep_time(7);  // T = 8
    if (std::getenv("NUV_INTERNAL_BACKOFF_SCALE") == nullptr) {
      EXPECT_GE(t, 4.0);
      EXPECT_LT(t, 8.0);
    }
  }
}

TEST(Printable, EscapesControlAndBrokenBytes) {
  EXPECT_EQ(printable("plain <Error>\n\tx</Error>"), "plain <Error>\n\tx</Error>");
  EXPECT_EQ(printable(std::string("a\x1b[31mb\r\x00", 9)), "a\\x1b[31mb\\x0d\\x00");
  EXPECT_EQ(printable("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(printable("\xff\xc3"), "\\xff\\xc3");
  EXPECT_EQ(printable("\xc2\x9b"), "\\xc2\\x9b");  // a C1 control in UTF-8
}

TEST(Client, SetUp) {
  NUVUploadClient c(" tok\n", 4, "127.0.0.1:8080", 0, true,
                    nlohmann::json::array({{{"id", "a"}}, {{"id", "b"}}}), true, "lists/m.yml");
  EXPECT_EQ(c.headers, (net::Headers{{"X-Auth-Token", "tok"}}));
  EXPECT_EQ(c.server, "https://127.0.0.1:8080");
  EXPECT_EQ(c.graphql_url, "https://127.0.0.1:8080/v0/submission/graphql");
  EXPECT_EQ(c.resume_path, "lists/resume_m.yml");
  EXPECT_EQ(c.upload_part_size, aligned_part_size(0, page_size()));
  ASSERT_EQ(c.incompleted.size(), 2u);
  c.incompleted.front()["upload_id"] = "u";  // copies, not views of `files`
  EXPECT_FALSE(c.files[0].contains("upload_id"));

  NUVUploadClient plain("t", 1, "http://h/api", 0);
  EXPECT_EQ(plain.graphql_url, "http://h/v0/submission/graphql");
  NUVUploadClient kept("t", 1, "https://h/api/", 0);
  EXPECT_EQ(kept.graphql_url, "https://h/api/v0/submission/graphql");
  NUVUploadClient upper("t", 1, "HTTP://h", 0);
  EXPECT_EQ(upper.server, "https://HTTP://h");
}

}  // namespace
}  // namespace nuv::upload
