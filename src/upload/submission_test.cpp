#include "upload/submission.h"

#include <gtest/gtest.h>

namespace nuv::upload {
namespace {

// A request alone has the run's whole cap; parts under way at once share it.
TEST(SubmissionApi, RequestsShareTheCapOnlyWhenSeveralRunAtOnce) {
  const SubmissionApi api("token", "https://example.org", true, 2 << 20);
  const std::string url = "https://example.org/x";
  EXPECT_EQ(api.request("PUT", url).max_bytes_per_second, 2 << 20);
  EXPECT_EQ(api.shared_by(1).request("PUT", url).max_bytes_per_second, 2 << 20);
  EXPECT_EQ(api.shared_by(4).request("PUT", url).max_bytes_per_second, (2 << 20) / 4);
  EXPECT_EQ(api.request("PUT", url).max_bytes_per_second, 2 << 20);  // the original keeps its cap
  EXPECT_EQ(SubmissionApi("token", "https://example.org", true, 0).shared_by(8).request("PUT", url)
                .max_bytes_per_second,
            0);
  // Everything else of the access stays.
  const SubmissionApi shared = api.shared_by(4);
  EXPECT_EQ(shared.server(), api.server());
  EXPECT_EQ(shared.headers(), api.headers());
}

}  // namespace
}  // namespace nuv::upload
