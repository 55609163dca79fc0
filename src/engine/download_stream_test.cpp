#include "engine/download_stream.h"

#include <gtest/gtest.h>

#include <regex>

namespace nuv::engine {
namespace {

EngineOptions under(const std::string& directory, std::optional<std::string> token = std::nullopt) {
  EngineOptions options;
  options.directory = directory;
  options.token = std::move(token);
  return options;
}

TEST(FileNameFromDisposition, TakesTheLastFilenameAndItsLastComponent) {
  struct Case {
    std::optional<std::string> value;
    const char* want;
  } cases[] = {
      {"attachment; filename=\"x.dat\"", "x.dat"},
      {"attachment; filename=dir/sub/x.dat", "x.dat"},
      {"attachment; filename='y.bam'", "y.bam"},
      {"attachment; filename=a.txt; filename=\"b.txt\"", "b.txt"},
      {"inline/z.bin", "z.bin"},
      {std::nullopt, "untitled"},
      {"", "untitled"},
      {"attachment; filename=\"\"", "untitled"},
      {"attachment; filename=..", "untitled"},
      {"attachment; filename=a/..", "untitled"},
      {"attachment; filename=\".\"", "untitled"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_name_from_disposition(c.value), c.want) << c.value.value_or("<none>");
}

TEST(DownloadStreamPaths, FolderFromUrlAndPathsFromName) {
  DownloadStream s("https://h.org/api/data/abc?x=1", under("/base"));
  EXPECT_EQ(s.directory, "/base/abc");
  s.name = "f.bam";
  EXPECT_EQ(s.path(), "/base/abc/f.bam");
  EXPECT_EQ(s.temp_path(), "/base/abc/f.bam.partial");
  EXPECT_EQ(s.state_path(), "/base/abc/logs/f.bam.florn");
  s.directory = "/elsewhere";  // a caller moving the stream moves every path
  EXPECT_EQ(s.state_path(), "/elsewhere/logs/f.bam.florn");

  EXPECT_EQ(DownloadStream::get_directory_name("https://h.org/data/", "/base"), "/base");
  EXPECT_EQ(DownloadStream::get_directory_name("https://h.org/data/..", "/base"), "/base");
  EXPECT_TRUE(std::regex_match(DownloadStream::get_directory_name("https://h.org/data/a,b", "/base"),
                               std::regex("/base/florn-\\d{8}-\\d{6}")));
}

TEST(DownloadStreamHeaders, TokenOnlyWhenGivenRangeEndInclusive) {
  DownloadStream anonymous("http://h.org:8080/data/x", under("/b"));
  EXPECT_TRUE(anonymous.header().empty());
  DownloadStream with_token("http://h.org:8080/data/x", under("/b", std::string("")));
  net::Headers want = {{"X-Auth-Token", ""}, {"Range", "bytes=0-9"}, {"host", "h.org:8080"}};
  EXPECT_EQ(with_token.header(0, 9), want);
}

}  // namespace
}  // namespace nuv::engine
