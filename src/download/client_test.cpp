#include "download/client.h"

#include <gtest/gtest.h>

#include "download/command.h"

namespace {

using nuv::download::content_disposition_name;
using nuv::download::is_superseded_notice;

TEST(DownloadClient, DataAddressFollowsReferenceResolution) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h", "https://h/data/"},
      {"https://h:8443/api", "https://h:8443/data/"},
      {"https://h/api/", "https://h/api/data/"},
  };
  nuv::query::NUVIndexClient index("https://h");
  for (const auto& [server, data] : cases) {
    SCOPED_TRACE(server);
    nuv::download::NUVHTTPDownloadClient client(server, index, {});
    EXPECT_EQ(client.data_uri, data);
    EXPECT_EQ(client.base_uri, server);
  }
}

TEST(DownloadClient, ArchiveNameFromContentDisposition) {
  const std::pair<const char*, const char*> cases[] = {
      {"attachment; filename=nuv_download_1.tar", "nuv_download_1.tar"},
      {"attachment; filename=\"a.tar\"", "\"a.tar\""},  // quotes are part of the name
      {"attachment; filename=../../x/evil.tar", "evil.tar"},
      {"attachment; filename=a=b", "a"},
      {"attachment; filename=..", ""},
      {"attachment; filename=.", ""},
      {"attachment; filename=", ""},
      {"attachment; filename=dir/", ""},
      {"attachment", ""},
  };
  for (const auto& [value, name] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(content_disposition_name(value), name);
  }
}

TEST(DownloadClient, ArchivePathStaysInTheDownloadDirectory) {
  nuv::query::NUVIndexClient index("https://h");
  nuv::download::ClientSettings settings;
  settings.directory = "dl";
  nuv::download::NUVHTTPDownloadClient client("https://h", index, settings);
  EXPECT_EQ(client.archive_path("attachment; filename=../g.tar"), "dl/g.tar");
  for (const char* value : {"attachment; filename=..", "inline"}) {
    const std::string path = client.archive_path(std::string(value));
    EXPECT_EQ(path.rfind("nuv-client-", 0), 0u) << path;  // time-stamped, in the current folder
    EXPECT_EQ(path.substr(path.size() - 4), ".tar");
  }
}

TEST(DownloadClient, SupersededNotice) {
  const std::pair<const char*, bool> cases[] = {
      {"superseded_files_20240101_101010.txt", true},
      {"dir/superseded_files.1.txt", true},
      {"superseded_files_x.txt", false},
      {"superseded_files.txt", false},  // needs at least one digit, dot or underscore, then any char
      {"u1/file.bam", false},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_superseded_notice(name), expected);
  }
}

TEST(DownloadCommand, WaitTimeFormat) {
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"}, {0.5, "0.5"}, {0.0, "0.0"}, {2.25, "2.25"}, {-1.0, "-1.0"}, {1e-5, "1e-05"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(nuv::download::format_seconds(value), text);
}

}  // namespace
