#include "upload/client.h"

#include <gtest/gtest.h>

#include "common/mapped_file.h"

namespace nuv::upload {
namespace {

UploadOptions options_for(const std::string& token, const std::string& server) {
  UploadOptions o;
  o.token = token;
  o.server = server;
  o.part_size = 0;
  o.processes = 4;
  return o;
}

TEST(Client, SetUp) {
  const std::vector<nlohmann::json> entries = {{{"id", "a"}}, {{"id", "b"}}};
  // The token arrives stripped from the token file (auth/token_test) and is sent as it is.
  UploadClient c(options_for("tok", "127.0.0.1:8080"), entries, "lists/m.yml");
  EXPECT_EQ(c.api().headers(), (net::Headers{{"X-Auth-Token", "tok"}}));
  EXPECT_EQ(c.api().server(), "https://127.0.0.1:8080");
  EXPECT_EQ(c.lookup().graphql_url(), "https://127.0.0.1:8080/v0/submission/graphql");
  EXPECT_EQ(c.resume_file().path(), "lists/resume_m.yml");
  EXPECT_EQ(c.multipart_uploader().part_size(),
            aligned_part_size(0, static_cast<long long>(MappedFile::page_size())));
  ASSERT_EQ(c.pending().size(), 2u);
  EXPECT_EQ(c.pending().front(), entries.front());

  UploadClient plain(options_for("t", "http://h/api"), {}, "m");
  EXPECT_EQ(plain.lookup().graphql_url(), "http://h/v0/submission/graphql");
  UploadClient kept(options_for("t", "https://h/api/"), {}, "m");
  EXPECT_EQ(kept.lookup().graphql_url(), "https://h/api/v0/submission/graphql");
  UploadClient upper(options_for("t", "HTTP://h"), {}, "m");
  // A scheme in capitals is still a scheme, not a host name to put https:// before.
  EXPECT_EQ(upper.api().server(), "HTTP://h");
}

}  // namespace
}  // namespace nuv::upload
