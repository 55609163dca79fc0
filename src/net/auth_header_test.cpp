#include "net/auth_header.h"

#include <gtest/gtest.h>

namespace nuv::net {
namespace {

TEST(TokenHeader, SentWheneverATokenWasGivenAndOnlyThen) {
  net::Headers headers{{"Range", "bytes=0-9"}};
  add_token_header(headers, std::nullopt);
  EXPECT_EQ(headers, (net::Headers{{"Range", "bytes=0-9"}}));
  add_token_header(headers, std::string("abc"));
  EXPECT_EQ(headers, (net::Headers{{"Range", "bytes=0-9"}, {"X-Auth-Token", "abc"}}));
  net::Headers empty;
  add_token_header(empty, std::string());  // an empty file still names a token
  EXPECT_EQ(empty, (net::Headers{{"X-Auth-Token", ""}}));
}

}  // namespace
}  // namespace nuv::net
