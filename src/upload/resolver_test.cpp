/*
 * Checks which local file and which URL an entry resolves to, without a running service. The
 * server address refuses connections, so an entry resolves here only if it needs no look-up. That
 * separates the local rules from the fallback to the service's name.
 */
#include "upload/resolver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir_fixture.h"

namespace nuv::upload {
namespace {

class ResolutionTest : public TempDirTest {
 protected:
  // Nothing listens on port 1, so a look-up fails at once.
  SubmissionApi api_{"t", "http://127.0.0.1:1", true};
  // Members are built in the order of declaration, so api_ must stay above lookup_, and both above
  // resolver_.
  MetadataLookup lookup_{api_};
  Resolver resolver_{api_, lookup_};
};

// Local path rules that need no look-up: no `path`, and a project id in the entry.
TEST_F(ResolutionTest, LocalPathRules) {
  // The current folder belongs to the whole process. The destructor puts it back even when an
  // ASSERT leaves the test early.
  struct Cwd {
    std::filesystem::path old = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(old); }
  } restore;
  std::filesystem::current_path(temp_.path());
  temp_.write("named.bin", "12345");
  std::filesystem::create_directories(temp_.path() / "sub");
  temp_.write("sub/local.bin", "123");
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000abcd";
  struct Case {
    const char* name;
    nlohmann::json entry;
    // No value means that resolving must fail.
    std::optional<std::string> file_path;
    long long size;
  };
  const Case cases[] = {
      {"local_file_path first", {{"local_file_path", "sub/local.bin"}, {"file_name", "named.bin"}}, "sub/local.bin", 3},
      {"file_name in the current folder", {{"local_file_path", "nowhere.bin"}, {"file_name", "named.bin"}}, "named.bin", 5},
      {"a path ending in a separator is no file", {{"local_file_path", "sub/"}, {"file_name", "named.bin"}}, "named.bin", 5},
      {"nothing local: the name is looked up", {{"file_name", "nowhere.bin"}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json entry = c.entry;
    entry["id"] = id;
    entry["project_id"] = "abc-def-ghi";
    // An empty path turns off both rules that join a folder and a name, the second of which would
    // need a look-up.
    entry["path"] = "";
    const Resolution<ResolvedFile> result = resolver_.files({entry});
    // The last case fails because its file is not there and the look-up of its name cannot
    // connect.
    EXPECT_EQ(!result.failure, c.file_path.has_value());
    if (c.file_path) {
      ASSERT_EQ(result.resolved.size(), 1u);
      const ResolvedFile& e = result.resolved[0];
      // Only the first hyphen of "abc-def-ghi" separates; the second stays in the project name.
      EXPECT_EQ(e.target.url, "http://127.0.0.1:1/v0/submission/ABC/DEF-GHI/files/" + id);
      EXPECT_EQ(e.path, c.file_path);
      EXPECT_EQ(e.size, c.size);
      EXPECT_EQ(e.upload_id, std::nullopt);
    } else {
      EXPECT_TRUE(result.resolved.empty());
    }
  }
  // Deleting needs no local file at all.
  const Resolution<SubmissionTarget> deleting = resolver_.targets({nlohmann::json{{"id", id}, {"project_id", "a-b"}}});
  EXPECT_FALSE(deleting.failure);
  ASSERT_EQ(deleting.resolved.size(), 1u);
  // "a-b" has a single character on each side of the hyphen, the least that target() accepts.
  EXPECT_EQ(deleting.resolved[0].url, "http://127.0.0.1:1/v0/submission/A/B/files/" + id);
}

}  // namespace
}  // namespace nuv::upload
