#include "app/library_versions.h"

#include <gtest/gtest.h>

#include <regex>

namespace nuv::app {
namespace {

// Bare version numbers, without the libraries' own names or build dates around them.
TEST(LibraryVersionsTest, EachIsABareVersionNumber) {
  const LibraryVersions v = library_versions();
  const std::regex number(R"(\d+\.\d+(\.\d+)?[-\w.]*)");
  for (const std::string& text : {v.curl, v.openssl, v.libarchive})
    EXPECT_TRUE(std::regex_match(text, number)) << text;
  EXPECT_EQ(library_versions_line({"8.1.2", "3.0.19", "3.6.2"}),
            "Using libcurl 8.1.2, OpenSSL 3.0.19 and libarchive 3.6.2.");
}

}  // namespace
}  // namespace nuv::app
